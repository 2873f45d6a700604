// SHA-256 through libcrypto, the module's for a descriptor it opened and the platform's for a
// path: the known vectors, a large file on both sides of the search's two caps, and the failures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "sdk/FileUtils.h"
#include "support/TempDir.h"
#include "utils/DescriptorSha256.h"

namespace {

using CORVANITE_Module::DescriptorSha256;

// The module's helper on a fresh descriptor of `path`.
int OfPath(const std::string& path, std::string& out, size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -100;
    const int rc = DescriptorSha256::Compute(fd, out, cap);
    ::close(fd);
    return rc;
}

struct Vector {
    const char* name;
    std::string content;
    const char* digest;
};

// The case's name, so that a failing case reads the same from run to run.
void PrintTo(const Vector& c, std::ostream* os) { *os << c.name; }

class Sha256VectorTest : public ::testing::TestWithParam<Vector> {
protected:
    TestSupport::TempDir dir{"pelmora-sha"};
};

TEST_P(Sha256VectorTest, BothGiveTheKnownDigest) {
    const std::string path = dir.Path("f");
    TestSupport::WriteFile(path, GetParam().content);
    std::string module = "stale";
    std::string platform = "stale";
    EXPECT_EQ(0, OfPath(path, module, 10485760));
    EXPECT_EQ(0, SDK::FileUtils::GetFileSha256(path, platform, 10485760));
    EXPECT_EQ(GetParam().digest, module);
    EXPECT_EQ(GetParam().digest, platform);
}

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256VectorTest,
    ::testing::Values(
        Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"FourBlocks",
               "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
               "nopqrstu",
               "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        Vector{"MillionA", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

// The reference for contents without a published vector: Poco's engine, which both replaced.
std::string Reference(const std::string& content) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(content.data(), content.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST(Sha256, PiecesAroundTheReadChunkMatchTheReference) {
    TestSupport::TempDir dir{"pelmora-sha"};
    for (const size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072}, size_t{200001}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
        const std::string path = dir.Path("p" + std::to_string(size));
        TestSupport::WriteFile(path, content);
        std::string module, platform;
        EXPECT_EQ(0, OfPath(path, module, size));
        EXPECT_EQ(0, SDK::FileUtils::GetFileSha256(path, platform, size));
        EXPECT_EQ(Reference(content), module);
        EXPECT_EQ(Reference(content), platform);
    }
}

// The host search's cap (10 MiB) and the opened-file search's (64 MiB): a file of exactly the cap
// is hashed, one byte more is refused with -2 and nothing in `out`.
class Sha256CapTest : public ::testing::TestWithParam<size_t> {};

TEST_P(Sha256CapTest, ExactlyTheCapIsHashedOneByteMoreIsNot) {
    const size_t cap = GetParam();
    TestSupport::TempDir dir{"pelmora-sha-cap"};
    const std::string path = dir.Path("big");
    // Sparse: zeros to read, next to nothing to write.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(cap)));
    const std::string expected = Reference(std::string(cap, '\0'));

    std::string module, platform;
    EXPECT_EQ(0, DescriptorSha256::Compute(fd, module, cap));
    EXPECT_EQ(expected, module);
    EXPECT_EQ(0, SDK::FileUtils::GetFileSha256(path, platform, cap));
    EXPECT_EQ(expected, platform);

    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(cap + 1)));
    ASSERT_EQ(0, ::lseek(fd, 0, SEEK_SET));
    module = platform = "stale";
    EXPECT_EQ(-2, DescriptorSha256::Compute(fd, module, cap));
    EXPECT_EQ("", module);
    EXPECT_EQ(-2, SDK::FileUtils::GetFileSha256(path, platform, cap));
    EXPECT_EQ("", platform);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Caps, Sha256CapTest, ::testing::Values(size_t{10485760}, size_t{67108864}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return info.param == 10485760 ? std::string("HostSearch10MiB")
                                                           : std::string("OpenedSearch64MiB");
                         });

TEST(Sha256, ReadsFromTheCurrentOffsetAndLeavesTheDescriptorOpen) {
    TestSupport::TempDir dir{"pelmora-sha"};
    const std::string path = dir.Path("f");
    TestSupport::WriteFile(path, "xyzabc");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, ::lseek(fd, 3, SEEK_SET));
    std::string out;
    EXPECT_EQ(0, DescriptorSha256::Compute(fd, out, 100));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", out);
    EXPECT_EQ(6, ::lseek(fd, 0, SEEK_CUR));
    EXPECT_EQ(0, ::close(fd));
}

TEST(Sha256, NoRegularFileIsRefused) {
    TestSupport::TempDir dir{"pelmora-sha"};
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int directory = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    for (const int fd : {-1, pipeFds[0], directory}) {
        SCOPED_TRACE(fd);
        std::string out = "stale";
        EXPECT_EQ(-1, DescriptorSha256::Compute(fd, out, 100));
        EXPECT_EQ("", out);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(directory);
    std::string out = "stale";
    EXPECT_EQ(-1, SDK::FileUtils::GetFileSha256(dir.Path("missing"), out, 100));
    EXPECT_EQ("", out);
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ("000fa0ff", DescriptorSha256::ToHex(bytes, sizeof(bytes)));
    EXPECT_EQ("", DescriptorSha256::ToHex(bytes, 0));
}

}  // namespace
