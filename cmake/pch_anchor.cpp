// Anchor for the precompiled torch headers.
