#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/hex.h"

namespace dvnt::crypto {
namespace {

using util::ToHex;

TEST(HashTest, StandardKnownAnswers) {
  const ByteView abc = AsBytes("abc");
  const ByteView empty;
  EXPECT_EQ(ToHex(SHA256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(SHA256(empty)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(SHA3256(abc)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ToHex(SHA3256(empty)),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // RIPEMD-160("abc") is 8eb208f7...; Hash160 applies it to the SHA-256 digest, not the text.
  EXPECT_EQ(ToHex(Hash160(abc)), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
  EXPECT_EQ(ToHex(Hash256(abc)),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(HashTest, DoubleSha3HashesTheDigestNotItsHex) {
  EXPECT_EQ(ToHex(DoubleSHA3256(AsBytes("abc"))),
            "f6362cbb9fb8a60f03c2f0d8124d2c6a1a828e2db8e8b05a6f699735b4492cbc");
  EXPECT_EQ(DoubleSHA3256(AsBytes("abc")), SHA3256(SHA3256(AsBytes("abc"))));
}

TEST(HashTest, TaggedHash) {
  // An empty tag still puts SHA-256("") twice ahead of the message.
  EXPECT_EQ(ToHex(TaggedHash("", AsBytes("abc"))),
            "d7f526e0a2ee5577fc14454a6ccf01d91cd3d2b38915bd17706725e1ce6a0816");
  EXPECT_EQ(ToHex(TaggedHash("", {})),
            "2dba5dbc339e7316aea2683faf839c1b7b1ee2313db792112588118df066aa35");
  EXPECT_EQ(ToHex(TaggedHash("TapLeaf", AsBytes("abc"))),
            "83a56308a9c56f467e8df293da5ae5fdbc85b871952a83c4bf0575ee948ec230");
}

TEST(HashTest, Sha256WriterMatchesOneShotAndResetsAfterFinish) {
  const std::string text(1000, 'x');
  Sha256Writer w;
  for (size_t i = 0; i < text.size(); i += 7) {
    w.Write(AsBytes(std::string_view(text).substr(i, 7)));
  }
  EXPECT_EQ(w.Finish(), SHA256(AsBytes(text)));
  // A finished writer starts over: the next digest is not polluted by the previous message.
  EXPECT_EQ(w.Write(AsBytes("abc")).Finish(), SHA256(AsBytes("abc")));
  EXPECT_EQ(w.Finish(), SHA256({}));
}

}  // namespace
}  // namespace dvnt::crypto
