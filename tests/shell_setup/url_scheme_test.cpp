// URL-scheme registration with the real xdg-mime in a private HOME.
#include <gtest/gtest.h>

#include <fstream>

#include "k4_test_support.h"
#include "platform/process_run.h"
#include "shell/url_scheme.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UrlScheme : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path apps = home.path() / ".local/share/applications";
    fs::path file = apps / std::string(kUrlSchemeDesktopFile);
};

TEST_F(UrlScheme, FirstStartRegistersSecondFindsItCurrentAChangeRewrites) {
    fs::path exe = "/opt/晴岚 画匣/lumivander-k4";
    testing::internal::CaptureStdout();
    EXPECT_EQ(register_url_scheme_in(apps, exe), UrlSchemeOutcome::Registered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[url-scheme] 已登记 lumivander-k4://\n");
    EXPECT_EQ(read(file), url_scheme_desktop_entry(exe));

    // The desktop now answers our entry for the scheme.
    std::string mimeapps = read(home.path() / ".config/mimeapps.list");
    EXPECT_NE(mimeapps.find("x-scheme-handler/lumivander-k4=" + std::string(kUrlSchemeDesktopFile)), std::string::npos)
        << mimeapps;

    testing::internal::CaptureStdout();
    EXPECT_EQ(register_url_scheme_in(apps, exe), UrlSchemeOutcome::Current);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a current registration printed something";

    // The executable moved: the entry differs and is written again.
    EXPECT_EQ(register_url_scheme_in(apps, "/usr/bin/lumivander-k4"), UrlSchemeOutcome::Registered);
    EXPECT_NE(read(file).find("Exec=\"/usr/bin/lumivander-k4\" %u\n"), std::string::npos);
}

TEST_F(UrlScheme, AnEntryThatDiffersOnlyInCaseIsRewritten) {
    fs::path exe = "/usr/bin/lumivander-k4";
    fs::create_directories(apps);
    std::string entry = url_scheme_desktop_entry(exe);
    std::string upper = entry;
    upper.replace(upper.find("/usr/bin/lumivander-k4"), 22, "/USR/BIN/LUMIVANDER-K4");
    std::ofstream(file) << upper;
    EXPECT_EQ(register_url_scheme_in(apps, exe), UrlSchemeOutcome::Registered);
    EXPECT_EQ(read(file), entry);
}

struct QuoteCase {
    std::string path, exec;
};
class ExecQuoting : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(ExecQuoting, PathsAreQuotedSoTheyStayOneArgument) {
    std::string entry = url_scheme_desktop_entry(GetParam().path);
    EXPECT_NE(entry.find("\nExec=" + GetParam().exec + " %u\n"), std::string::npos) << entry;
}
INSTANTIATE_TEST_SUITE_P(Cases, ExecQuoting,
                         ::testing::Values(QuoteCase{"/a b/k4", "\"/a b/k4\""},
                                           QuoteCase{"/a\"b/k4", "\"/a\\\\\"b/k4\""},
                                           QuoteCase{"/$HOME/`x`", "\"/\\\\$HOME/\\\\`x\\\\`\""},
                                           QuoteCase{"/100%/k4", "\"/100%%/k4\""},
                                           QuoteCase{"/a\\b", "\"/a\\\\\\\\b\""}));

TEST_F(UrlScheme, APathWithALineBreakIsRefusedAndNothingIsWritten) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_url_scheme_in(apps, "/tmp/x\nExec=evil"), UrlSchemeOutcome::Failed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[url-scheme] 登记 lumivander-k4:// 失败："), std::string::npos);
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace k4
