// What the built libpelmora_module.so asks of its platform: none of the platform calls whose work
// the module now does itself (a descriptor's SHA-256, an owner-only save, a program's path), so
// that it links against a platform that offers only its interfaces for modules.
#include <chrono>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

struct Unlisted {
    const char* name;
    const char* function;  // the demangled name
    const char* marker;    // what tells this overload from the listed one
};

// The case's name, so that a failing case reads the same from run to run.
void PrintTo(const Unlisted& c, std::ostream* os) { *os << c.name; }

class ModuleImportsTest : public ::testing::TestWithParam<Unlisted> {};

TEST_P(ModuleImportsTest, TheModuleDoesNotCallIt) {
    std::string out;
    std::string err;
    const TestSupport::ChildProcess::Result result = TestSupport::ChildProcess::Run(
        PELMORA_NM, {"-D", "--undefined-only", "-C", PELMORA_MODULE_LIBRARY}, 30s, &out, &err);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << err;
    std::istringstream lines(out);
    std::string line;
    size_t imports = 0;
    while (std::getline(lines, line)) {
        ++imports;
        if (line.find(GetParam().function) != std::string::npos) {
            EXPECT_EQ(std::string::npos, line.find(GetParam().marker)) << line;
        }
    }
    // The listing was read: the module imports its platform's calls.
    EXPECT_NE(std::string::npos, out.find("SDK::ConfigUtils::SaveAs("));
    EXPECT_GT(imports, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    PlatformCalls, ModuleImportsTest,
    ::testing::Values(Unlisted{"Sha256OfDescriptor", "SDK::FileUtils::GetFileSha256(", "(int"},
                      Unlisted{"SaveAsWithMode", "SDK::ConfigUtils::SaveAs(", "WriteMode"},
                      Unlisted{"ExePathWithDeletedFlag", "SDK::ProcessUtils::GetProcessExePath(", "bool&"}),
    [](const ::testing::TestParamInfo<Unlisted>& info) { return std::string(info.param.name); });

}  // namespace
