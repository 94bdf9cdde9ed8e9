// Key files, payload digest, signing and verification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture_output.h"
#include "common/errors.h"
#include "common/pytext.h"
#include "error_message.h"
#include "orvane_infer/signing/crypto.h"
#include "orvane_infer/signing/signing.h"
#include "temp_dir.h"
#include "test_files.h"
#include "write_failures.h"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::signing;

namespace {

// The order of insertion matters to the tests below, which erase entries by position:
// dataset_format is at index 1 and present_types at index 2. The types stand as tag, bbox, which
// is not their sorted order.
Dict golden_payload() {
  Dict files;
  files.set("orvane_tag/best.pt", Bytes{"T"});
  files.set("orvane_bb/train/weights/best.pt", Bytes{"B"});
  Dict p;
  p.set("format", "orvane-bundle/v1");
  p.set("dataset_format", "cvat");
  p.set("present_types", List{{Value("tag"), Value("bbox")}});
  p.set("tasks", Dict{});
  p.set("files", files);
  return p;
}

// A key pair made once per test binary.
struct Keys {
  std::string priv, pub;
};
// The pair is made on the first call and kept, so a payload signed in one helper verifies against
// the public key read in another.
const Keys& keys() {
  static Keys k = [] {
    crypto::KeyPair kp = crypto::generate();
    return Keys{kp.private_key, kp.public_key};
  }();
  return k;
}

// The signature is computed before it is put into the payload, and it goes in last. The "unsigned"
// row of the tamper table relies on that place when it drops the last entry.
Dict signed_payload() {
  Dict p = golden_payload();
  p.set("signature", sign_payload(p, KeyArg::bytes(keys().priv)));
  return p;
}

// Both helpers return references into the payload, so a change made through them changes p itself.
// The entry must exist and hold a Dict, since the result of find is used without a check.
Dict& files_of(Dict& p) { return p.find("files")->as<Dict>(); }
Dict& block_of(Dict& p) { return p.find("signature")->as<Dict>(); }

}  // namespace

// Pins the digest to a fixed value. A change to how it is built would still let new bundles sign
// and verify, but bundles signed earlier would stop matching, and this test shows that.
TEST(PayloadDigest, GoldenValue) {
  EXPECT_EQ(payload_digest(golden_payload()),
            "8c9948074b2ccc6f588ef64cecb77205541205c1d02990963156ea33680633da");
}

// Each row changes one thing in a fresh payload and says whether the digest must stay the same.
// The digest covers the format, the dataset format, the set of types, and the files' names and
// bytes. It leaves out tasks and train_meta, and the order of types and files.
TEST(PayloadDigest, FieldsItCoversAndIgnores) {
  const std::string base = payload_digest(golden_payload());
  struct Case {
    const char* name;
    std::function<void(Dict&)> change;
    bool same;
  };
  const Case cases[] = {
      {"types reordered", [](Dict& p) { p.set("present_types", List{{Value("bbox"), Value("tag")}}); }, true},
      {"files reordered",
       [](Dict& p) {
         // The same two names and contents go into a new Dict in the other order, so order is the
         // one thing that differs.
         Dict f;
         f.set("orvane_bb/train/weights/best.pt", Bytes{"B"});
         f.set("orvane_tag/best.pt", Bytes{"T"});
         p.set("files", f);
       },
       true},
      {"tasks changed", [](Dict& p) { p.set("tasks", Dict{{{Value("x"), Value(1)}}}); }, true},
      {"train_meta added", [](Dict& p) { p.set("train_meta", Dict{{{Value("orvane_version"), Value("0.3.3")}}}); },
       true},
      {"file byte", [](Dict& p) { files_of(p).set("orvane_tag/best.pt", Bytes{"U"}); }, false},
      {"file renamed",
       [](Dict& p) {
         // The bytes are kept and one name changes, which shows that a file's name is digested
         // along with its contents.
         Dict f;
         f.set("orvane_tag/best2.pt", Bytes{"T"});
         f.set("orvane_bb/train/weights/best.pt", Bytes{"B"});
         p.set("files", f);
       },
       false},
      {"dataset_format", [](Dict& p) { p.set("dataset_format", "coco"); }, false},
      {"dataset_format None", [](Dict& p) { p.set("dataset_format", Value()); }, false},
      {"format", [](Dict& p) { p.set("format", "orvane-bundle/v2"); }, false},
      {"type dropped", [](Dict& p) { p.set("present_types", List{{Value("tag")}}); }, false},
  };
  for (const auto& c : cases) {
    Dict p = golden_payload();
    c.change(p);
    EXPECT_EQ(payload_digest(p) == base, c.same) << c.name;
  }
}

TEST(PayloadDigest, AbsentNoneAndEmptyTypesAgreeButNoneFormatDiffersFromAbsent) {
  // A missing list of types, None and an empty list all mean no types and must give one digest.
  Dict a = golden_payload(), b = golden_payload(), c = golden_payload();
  a.items.erase(a.items.begin() + 2);  // present_types
  b.set("present_types", Value());
  c.set("present_types", List{});
  EXPECT_EQ(payload_digest(a), payload_digest(b));
  EXPECT_EQ(payload_digest(a), payload_digest(c));

  // For the dataset format the two are told apart: a None value leaves its mark in the digest, an
  // absent entry does not give the same result.
  Dict none_fmt = golden_payload(), no_fmt = golden_payload();
  none_fmt.set("dataset_format", Value());
  // Index 1 is dataset_format in golden_payload.
  no_fmt.items.erase(no_fmt.items.begin() + 1);
  EXPECT_NE(payload_digest(none_fmt), payload_digest(no_fmt));
}

// Takes one pair through signing and then through the three ways to verify: a pinned key file, the
// same key as bytes, and the public key carried in the block.
TEST(Signing, SignAndVerifyWithBytesPathAndSelf) {
  TempDir t;
  auto [priv, pub] = generate_keypair((t.path / "k.key").string());
  Dict p = golden_payload();
  Dict block = sign_payload(p, KeyArg::path(priv));
  // The block holds alg, digest, sig and public_key in this order, and the tamper table removes
  // entries by these positions.
  EXPECT_EQ(block.items.size(), 4u);
  EXPECT_EQ(block.items[0].first.as<std::string>(), "alg");
  EXPECT_EQ(block.find("alg")->as<std::string>(), "ed25519");
  EXPECT_EQ(block.find("digest")->as<std::string>(), payload_digest(p));
  // An Ed25519 signature is 64 raw bytes; it is stored as bytes, while the digest is stored as
  // text.
  EXPECT_EQ(block.find("sig")->as<Bytes>().data.size(), 64u);
  EXPECT_FALSE(p.contains("signature"));  // the payload is not changed
  p.set("signature", block);
  EXPECT_TRUE(is_signed(p));
  EXPECT_TRUE(verify_payload(p, KeyArg::path(pub)));
  EXPECT_TRUE(verify_payload(p, KeyArg::bytes(test_files::read_file(pub))));
  // Without a pinned key the verifier returns the embedded public key, so the caller can see who
  // signed. It equals the raw contents of the .pub file.
  EXPECT_EQ(verify_self_signed(p), test_files::read_file(pub));
  // Ed25519 is deterministic.
  EXPECT_EQ(sign_payload(golden_payload(), KeyArg::path(priv)).find("sig")->as<Bytes>(), block.find("sig")->as<Bytes>());
}

// Each row changes a signed payload and gives the message expected from both verifiers, first with
// a pinned key and then without one. An empty message means the payload must still be accepted.
// The two differ where the embedded public key is at fault: the pinned check compares keys before
// it checks the signature, so a swapped key is reported as a different signer and not as an
// invalid signature.
TEST(Signing, TamperTable) {
  const std::string pinned = keys().pub;
  const std::string tampered = "bundle contents do not match its signed digest — tampered";
  const std::string invalid = "bundle signature is invalid — tampered or forged";
  const std::string other_key = "bundle was signed by a different key than the one you pinned — refusing to load";
  const std::string no_pk = "bundle signature carries no valid ed25519 public key";
  struct Case {
    const char* name;
    std::function<void(Dict&)> change;
    std::string pinned_msg, self_msg;
  };
  const Case cases[] = {
      {"untouched", [](Dict&) {}, "", ""},
      {"changed file byte", [](Dict& p) { files_of(p).set("orvane_tag/best.pt", Bytes{"X"}); }, tampered, tampered},
      {"removed head", [](Dict& p) { files_of(p).items.pop_back(); }, tampered, tampered},
      {"added file", [](Dict& p) { files_of(p).set("extra.json", Bytes{"[]"}); }, tampered, tampered},
      {"changed dataset_format", [](Dict& p) { p.set("dataset_format", "coco"); }, tampered, tampered},
      {"changed format", [](Dict& p) { p.set("format", "orvane-bundle/v2"); }, tampered, tampered},
      {"changed type", [](Dict& p) { p.set("present_types", List{{Value("tag"), Value("polygon")}}); }, tampered,
       tampered},
      {"reordered types", [](Dict& p) { p.set("present_types", List{{Value("bbox"), Value("tag")}}); }, "", ""},
      {"changed tasks and meta",
       [](Dict& p) {
         // Neither field is covered by the digest, so the signature stays valid after both are
         // changed.
         p.set("tasks", Dict{{{Value("bbox"), Value("x")}}});
         p.set("train_meta", Dict{{{Value("a"), Value(1)}}});
       },
       "", ""},
      {"digest replaced without new signature",
       [](Dict& p) {
         // The digest is recomputed after the file changes, so the digest comparison passes and
         // the signature over the old digest is what fails. With the two steps swapped the row
         // would report tampering instead.
         files_of(p).set("orvane_tag/best.pt", Bytes{"X"});
         block_of(p).set("digest", payload_digest(p));
       },
       invalid, invalid},
      {"swapped public key",
       [](Dict& p) { block_of(p).set("public_key", Bytes{crypto::generate().public_key}); }, other_key, invalid},
      {"truncated signature",
       [](Dict& p) {
         // One byte short of the 64 a signature has: a wrong length must end in the same message
         // as a wrong signature, not in another kind of error.
         std::string s = block_of(p).find("sig")->as<Bytes>().data;
         block_of(p).set("sig", Bytes{s.substr(0, 63)});
       },
       invalid, invalid},
      {"flipped signature bit",
       [](Dict& p) {
         // The length stays at 64 and a single bit differs, so the refusal comes from the
         // signature check proper.
         std::string s = block_of(p).find("sig")->as<Bytes>().data;
         s[10] ^= 1;
         block_of(p).set("sig", Bytes{s});
       },
       invalid, invalid},
      {"no sig", [](Dict& p) { block_of(p).items.erase(block_of(p).items.begin() + 2); }, invalid, invalid},
      {"no public key", [](Dict& p) { block_of(p).items.pop_back(); }, other_key, no_pk},
      {"short public key", [](Dict& p) { block_of(p).set("public_key", Bytes{std::string(31, 'a')}); }, other_key,
       no_pk},
      {"digest stored upper case",
       [](Dict& p) {
         // The golden digest contains letters, so upper case does change the text. The comparison
         // is exact, although both spellings stand for the same number.
         std::string d = block_of(p).find("digest")->as<std::string>();
         for (auto& c : d) c = static_cast<char>(toupper(c));
         block_of(p).set("digest", d);
       },
       tampered, tampered},
      {"digest stored as bytes",
       [](Dict& p) { block_of(p).set("digest", Bytes{block_of(p).find("digest")->as<std::string>()}); }, tampered,
       tampered},
      {"unsigned", [](Dict& p) { p.items.pop_back(); },
       "bundle is not signed, but a verification key was supplied — refusing to load", "bundle is not signed"},
      {"empty signature block", [](Dict& p) { p.set("signature", Dict{}); },
       "bundle is not signed, but a verification key was supplied — refusing to load", "bundle is not signed"},
      {"rsa", [](Dict& p) { block_of(p).set("alg", "rsa"); }, "unsupported signature algorithm: 'rsa'",
       "unsupported signature algorithm: 'rsa'"},
      {"no alg", [](Dict& p) { block_of(p).items.erase(block_of(p).items.begin()); },
       "unsupported signature algorithm: None", "unsupported signature algorithm: None"},
  };
  for (const auto& c : cases) {
    // Every row starts from a newly signed payload, so the changes do not add up.
    Dict p = signed_payload();
    c.change(p);
    // The helper gives "<no error>" when nothing is thrown, which is what an empty expectation is
    // turned into below.
    std::string got_pinned = test_errors::message_of<RuntimeError>([&] { verify_payload(p, KeyArg::bytes(pinned)); });
    std::string got_self = test_errors::message_of<RuntimeError>([&] { verify_self_signed(p); });
    EXPECT_EQ(got_pinned, c.pinned_msg.empty() ? "<no error>" : c.pinned_msg) << c.name;
    EXPECT_EQ(got_self, c.self_msg.empty() ? "<no error>" : c.self_msg) << c.name;
  }
}

TEST(Signing, InvalidSignatureCarriesItsCause) {
  Dict p = signed_payload();
  // The length is right and the digest is left alone, so the check gets as far as the signature
  // itself.
  block_of(p).set("sig", Bytes{std::string(64, 'x')});
  try {
    verify_self_signed(p);
    // Reached when verification accepts the payload, which would otherwise let the test pass
    // without a single check.
    FAIL();
  } catch (const RuntimeError& e) {
    // The cause is asserted first because rethrowing a null exception pointer is undefined.
    // Rethrowing is also the way to learn the type of the exception it holds.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), InvalidSignature);
  }
}

// Key files are raw bytes and are not trimmed. With the line end the file has 33 bytes, so it
// differs from the 32 embedded in the bundle even though the key in it is right.
TEST(Signing, PinnedKeyFileWithLineEndNeverMatches) {
  TempDir t;
  test_files::write_file(t.path / "k.pub", keys().pub + "\n");
  Dict p = signed_payload();
  EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_payload(p, KeyArg::path((t.path / "k.pub").string())); }),
            "bundle was signed by a different key than the one you pinned — refusing to load");
}

TEST(Signing, KeyMaterialErrors) {
  Dict p = golden_payload();
  // A private key is 32 raw bytes, so 31 are refused before anything is signed.
  EXPECT_THROW(sign_payload(p, KeyArg::bytes(std::string(31, 'k'))), ValueError);
  EXPECT_THROW(sign_payload(p, KeyArg::path("/nonexistent/orvane.key")), FileNotFoundError);
  Dict s = signed_payload();
  // An empty pinned key still counts as a key and fails.
  EXPECT_THROW(verify_payload(s, KeyArg::bytes("")), RuntimeError);
  // A pinned key equal to an undecodable embedded key fails in the decoding.
  block_of(s).set("public_key", Bytes{"short"});
  // The type of the error tells the two failures apart: a key that differs gives RuntimeError,
  // while one that matches but cannot be decoded gives ValueError.
  EXPECT_THROW(verify_payload(s, KeyArg::bytes("short")), ValueError);
}

// The public half of a pair is never signed with: told by the ".pub" beside
// a key, else by a name ending in ".pub". Nothing is signed when refused.
TEST(Signing, ThePublicHalfOfAPairIsRefused) {
  // Sets up key files whose names, contents and neighbours disagree in different ways;
  // generate_keypair writes the private key under the given name and the public key under that
  // name plus .pub.
  TempDir t;
  const std::string dir = t.path.string() + "/";
  generate_keypair(dir + "me");
  generate_keypair(dir + "x.pub");  // a private key named x.pub, beside x.pub.pub
  generate_keypair(dir + "other");
  const std::string me = test_files::read_file(dir + "me"), me_pub = test_files::read_file(dir + "me.pub");
  test_files::write_file(dir + "copy", me_pub);  // the public key copied under a plain name...
  test_files::write_file(dir + "copy.pub", me_pub);  // ...beside itself
  // The private key comes from the pair "other", so the public key of "me" placed beside it does
  // not belong to it.
  test_files::write_file(dir + "stale", test_files::read_file(dir + "other"));
  test_files::write_file(dir + "stale.pub", me_pub);  // a private key beside another pair's public key
  // The bytes are those of a private key, yet the file is refused: with no lone.pub.pub beside it,
  // the name decides.
  test_files::write_file(dir + "lone.pub", me);  // any bytes under a public key's name
  test_files::write_file(dir + "plain", me_pub);  // a public key with no neighbour: nothing tells
  fs::create_symlink(dir + "me.pub", dir + "current");  // a link is judged by the file it leads to
  fs::create_symlink(dir + "me", dir + "mine");
  // The private key's path is added to this text when a file of that name exists, as "me" does for
  // me.pub. For lone.pub there is no file "lone", so the text ends here.
  const std::string ends = "its name ends in .pub, as orvane keys generate names a public key; sign with the "
                           "private key";
  struct Case {
    std::string key;
    std::string refusal;  // "" when it signs
  };
  // A matching neighbour outweighs the name: x.pub signs because x.pub.pub beside it holds its
  // public half. The link "mine" signs as the private key it leads to, and "current" is refused
  // for its target although its own name does not end in .pub.
  const Case cases[] = {
      {"me", ""},
      {"x.pub", ""},
      {"plain", ""},
      {"mine", ""},
      {"current", "it leads to '" + dir + "me.pub', as orvane keys generate names a public key; sign with the "
                  "private key '" + dir + "me'"},
      {"me.pub", ends + " '" + dir + "me'"},
      {"x.pub.pub", ends + " '" + dir + "x.pub'"},
      {"lone.pub", ends},
      {"copy", "it holds the same bytes as the public key '" + dir + "copy.pub' beside it, so it is a public key; "
               "sign with the private key of the pair"},
      {"stale", "the public key '" + dir + "stale.pub' beside it is not its public half, so a bundle signed "
                "with it would not verify with that key; sign with the private key of '" + dir +
                "stale.pub', or move the stale public key away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const KeyArg key = KeyArg::path(dir + c.key);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(refuse_public_key(key));
      EXPECT_NO_THROW(sign_payload(golden_payload(), key));
      continue;
    }
    // The refusal begins with the path as the caller gave it, even for a link, and names the
    // target only in the reason.
    const std::string expected = "refusing to sign with '" + dir + c.key + "': " + c.refusal;
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { refuse_public_key(key); }), expected);
    // Signing has to make the same check by itself, since a caller may not have called
    // refuse_public_key first.
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { sign_payload(golden_payload(), key); }), expected);
  }
  // Bytes carry no name and no neighbour.
  EXPECT_NO_THROW(sign_payload(golden_payload(), KeyArg::bytes(me_pub)));
}

// The private key pinned in place of the public one: refused, saying so.
TEST(Signing, PinningThePrivateKeySaysWhichKeyToPin) {
  // Both halves of a pair are 32 raw bytes, so the length cannot reveal the mix-up. This mistake
  // gets its own message in place of the one about a different key.
  Dict p = signed_payload();
  EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_payload(p, KeyArg::bytes(keys().priv)); }),
            "the key you pinned is the private key of the bundle's signer, not its public key: pin the public key "
            "(the .pub of the pair) — refusing to load");
}

// "cvat" + [bbox, tag] and "cvatbbox" + [tag] digest alike: the verifier
// refuses unknown formats and types under a valid signature.
TEST(Signing, FieldBoundaryShiftIsRefused) {
  // The golden types are put in order before they are digested, so the text runs cvat, bbox, tag.
  // Moving "bbox" from the types into the format leaves the same run of letters.
  Dict p = signed_payload();
  // The copy keeps the original signature block, which still fits because the digest does not
  // change.
  Dict shifted = p;
  shifted.set("dataset_format", "cvatbbox");
  shifted.set("present_types", List{{Value("tag")}});
  // The rest of the test depends on this equality. If the digests differed, the payload would be
  // refused for its digest, and the check on unknown names would not be exercised.
  ASSERT_EQ(payload_digest(shifted), payload_digest(p));
  const std::string msg =
      "bundle carries an unknown dataset_format or annotation type under its signature — tampered";
  EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_payload(shifted, KeyArg::bytes(keys().pub)); }), msg);
  EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_self_signed(shifted); }), msg);

  // Every format the dataset loader takes (any case, blanks around it) and
  // none or empty stay accepted; anything else under the signature fails.
  struct Case {
    Value fmt;
    bool accepted;
  };
  // Blanks are dropped at both ends but not inside: " yolo " passes and "y olo" does not. Two
  // blanks alone count as empty and pass, while a number is refused because it is no text.
  const Case cases[] = {
      {Value(), true},          {Value(""), true},          {Value("coco"), true},   {Value("labelme"), true},
      {Value("COCO"), true},    {Value(" yolo "), true},    {Value("\tVoc\n"), true}, {Value("  "), true},
      {Value("coco x"), false}, {Value("cvatbbox"), false}, {Value(1), false},       {Value("y olo"), false},
  };
  for (const auto& c : cases) {
    Dict q = golden_payload();
    q.set("dataset_format", c.fmt);
    // Signing comes after the format is set, so digest and signature are both right and the format
    // alone decides the outcome.
    q.set("signature", sign_payload(q, KeyArg::bytes(keys().priv)));
    const std::string want = c.accepted ? "<no error>" : msg;
    EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_self_signed(q); }), want) << orvane::pytext::repr(c.fmt);
    EXPECT_EQ(test_errors::message_of<RuntimeError>([&] { verify_payload(q, KeyArg::bytes(keys().pub)); }), want);
  }
}

TEST(KeyFiles, GenerateWritesRawKeysOwnerOnly) {
  TempDir t;
  // The folders a and b do not exist yet, and generate_keypair has to create them.
  const std::string out = (t.path / "a" / "b" / "signer.key").string();
  auto [priv, pub] = generate_keypair(out);
  EXPECT_EQ(priv, out);
  EXPECT_EQ(pub, out + ".pub");
  std::string sk = test_files::read_file(priv), pk = test_files::read_file(pub);
  ASSERT_EQ(sk.size(), 32u);
  ASSERT_EQ(pk.size(), 32u);
  // Deriving the public key again from the private file shows that the two files belong together
  // and were not swapped.
  EXPECT_EQ(crypto::public_from_private(sk), pk);
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds. 0600
  // lets the owner read and write, and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(_load_key_bytes(KeyArg::path(priv)), sk);
  // Loading does not check the length, so three bytes pass through as they are; the size is
  // checked where the key is used.
  EXPECT_EQ(_load_key_bytes(KeyArg::bytes("abc")), "abc");

  // No temporary file is left.
  int entries = 0;
  // Counts regular files: the private and the public key make two, and a temporary file left
  // behind would make three.
  for (auto& e : fs::directory_iterator(t.path / "a" / "b")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}

// A pair is written whole or not at all: a public key that cannot be written
// takes the private key made with it, so that nothing half-made stands in
// the way of the next try.
TEST(KeyFiles, APublicKeyThatCannotBeWrittenTakesThePrivateKeyWithIt) {
  TempDir t;
  // A name the folder takes, whose public key's name is one too long.
  const std::string out = t.str(std::string(252, 'k'));
  // Linux file systems commonly take names of up to 255 bytes. The private key's 252 fit, while
  // ".pub" brings the public key's name to 256. The error must name the public path, the one that
  // failed.
  EXPECT_EQ(test_errors::message_of<OSError>([&] { generate_keypair(out); }),
            "[Errno 36] File name too long: " + pytext::repr_str(out + ".pub"));
  // The private key could be written under its own name, so an empty folder shows that it was
  // taken away again.
  EXPECT_TRUE(fs::is_empty(t.path));

  // A full folder with room for the private key alone.
  const std::string dir = t.str("full");
  const write_failures::Outcome o = write_failures::run(
      write_failures::Kind::FullFolder, dir,
      [](const std::string& d) { test_files::write_file(d + "/room", std::string(4096, 'r')); },
      [](const std::string& d) {
        // Removing this file frees the space that the private key then takes, which leaves none
        // for the public key.
        fs::remove(d + "/room");
        generate_keypair(d + "/signer.key");
        return 0;
      });
  // Where the full folder cannot be set up, the test is skipped with the reason given and not
  // failed.
  if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.last_error_line(), write_failures::error_line(write_failures::Kind::FullFolder, dir + "/signer.key.pub"));
  // The one change left is the removal made by the action itself. A signer.key still in the folder
  // would show here as added.
  EXPECT_EQ(write_failures::changes(o), std::vector<std::string>{"removed: room"});
}

TEST(KeyFiles, NothingThatExistsIsReplacedOrWrittenThrough) {
  TempDir t;
  test_files::write_file(t.path / "victim.txt", "keep");
  struct Case {
    const char* what;
    std::string out;            // the private key's path asked for
    std::function<void()> put;  // what is in the way
    std::string named;          // the path the refusal names
  };
  const std::string d = t.str() + "/";
  // The rows share one folder and run in order. The second has nothing to put in the way because
  // it relies on pair.pub, which the first row made.
  const Case cases[] = {
      {"a pair", d + "pair", [&] { generate_keypair(d + "pair"); }, d + "pair"},
      {"a public key as the private path", d + "pair.pub", [] {}, d + "pair.pub"},
      {"a plain file", d + "old.key", [&] { test_files::write_file(d + "old.key", "old"); }, d + "old.key"},
      {"only the public name", d + "half", [&] { test_files::write_file(d + "half.pub", "pub"); }, d + "half.pub"},
      {"a link to a file", d + "l.key", [&] { fs::create_symlink(t.path / "victim.txt", d + "l.key"); },
       d + "l.key"},
      {"a dangling link", d + "dl.key", [&] { fs::create_symlink(t.path / "nowhere", d + "dl.key"); }, d + "dl.key"},
      {"a link as the public key", d + "pl", [&] { fs::create_symlink(t.path / "victim.txt", d + "pl.pub"); },
       d + "pl.pub"},
      {"a folder", d + "dir.key", [&] { fs::create_directories(d + "dir.key"); }, d + "dir.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs before the snapshot and outside the capture, so neither the files it makes nor a
    // warning it prints counts against the refused call.
    c.put();
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : fs::directory_iterator(t.path)) {
      // is_regular_file follows links, so links are ruled out separately. They and folders are
      // recorded by path alone.
      const bool plain = e.is_regular_file() && !e.is_symlink();
      before.emplace_back(e.path().string(), plain ? test_files::read_file(e.path()) : "");
    }
    // A directory is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(before.begin(), before.end());
    const std::string err = test_output::capture([&] {
      EXPECT_EQ(test_errors::message_of<FileExistsError>([&] { generate_keypair(c.out); }),
                "refusing to replace the existing key file " + pytext::repr_str(c.named) +
                    ": a key pair is never written over an existing file. Choose another path, or move the old "
                    "key pair away first.");
    }).err;
    EXPECT_EQ(err, "");  // refused before any warning
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& e : fs::directory_iterator(t.path)) {
      const bool plain = e.is_regular_file() && !e.is_symlink();
      after.emplace_back(e.path().string(), plain ? test_files::read_file(e.path()) : "");
    }
    std::sort(after.begin(), after.end());
    // Covers names as well as contents: a write through the dangling link would show up as a new
    // file called nowhere.
    EXPECT_EQ(after, before);
  }
  // Two rows place a link to this file, one under the private name and one under the public name,
  // and neither may be followed for writing.
  EXPECT_EQ(test_files::read_file(t.path / "victim.txt"), "keep");
}

TEST(KeyFiles, PubSuffixAndRelativePaths) {
  TempDir t;
  // The lambda limits the change of folder to this one call, so the checks below run after cd is
  // gone and use the full path.
  auto [priv, pub] = [&] {
    test_files::ChangeDir cd(t.path);
    return generate_keypair("keys/x.pub");
  }();
  EXPECT_EQ(priv, "keys/x.pub");
  // The suffix is added even to a name that already ends in .pub; otherwise both keys would claim
  // the same path.
  EXPECT_EQ(pub, "keys/x.pub.pub");
  EXPECT_EQ(fs::file_size(t.path / "keys" / "x.pub.pub"), 32u);
}

TEST(KeyFiles, GitRepositoryWarning) {
  TempDir t;
  // An empty .git folder is enough to mark a repository here; no git command has to be run to set
  // one up.
  fs::create_directories(t.path / "repo" / ".git");
  fs::create_directories(t.path / "wt");
  // In a linked worktree .git is a plain file that points elsewhere, and it must count just as the
  // folder does.
  test_files::write_file(t.path / "wt" / ".git", "gitdir: elsewhere\n");
  fs::create_directories(t.path / "plain");

  // The key goes into a subfolder that does not exist yet, and the warning names the folder
  // holding .git, so the search has to climb from the key's path.
  std::string err = test_output::capture([&] { generate_keypair((t.path / "repo" / "keys" / "s.key").string()); }).err;
  EXPECT_EQ(err, "WARNING: the private key '" + (t.path / "repo" / "keys" / "s.key").string() +
                     "' is inside a git repository (" + (t.path / "repo").string() +
                     "). Never commit it - .gitignore it. Anyone who can read it can forge signed bundles.\n");
  err = test_output::capture([&] { generate_keypair((t.path / "wt" / "s.key").string()); }).err;
  EXPECT_NE(err.find("(" + (t.path / "wt").string() + ")"), std::string::npos);
  // This expects no folder above the temporary one to hold a .git either, since the search goes
  // upwards. The key file itself need not exist.
  EXPECT_EQ(_inside_git_worktree((t.path / "plain" / "s.key").string()), std::nullopt);
  EXPECT_EQ(_inside_git_worktree((t.path / "repo" / "s.key").string()), (t.path / "repo").string());
}

TEST(KeyFiles, OwnerRestrictionReportsFailure) {
  // A path that cannot be restricted is reported by the return value and not by an exception, so
  // the caller has to look at it.
  EXPECT_FALSE(_restrict_to_owner("/nonexistent/orvane/key"));
}
