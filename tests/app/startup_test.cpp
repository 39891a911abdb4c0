/*
 * Checks the small decisions made at startup: which port the window uses, whether a descriptor
 * counts as a terminal, how a stop is recognised, what an application identifier looks like, and
 * how typed lines are read. The line reader works on a bare descriptor, so its tests feed it
 * through a pipe: they write all the input, close the writing end, then read line by line until
 * the end is reported.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sw::app {
namespace {

TEST(StartupValues, PortComesFromTheEnvironmentOnlyWhenNotEmpty) {
    EXPECT_EQ(windowPortFrom(nullptr), "47817");
    EXPECT_EQ(windowPortFrom(""), "47817");
    EXPECT_EQ(windowPortFrom("18080"), "18080");
    EXPECT_EQ(windowPortFrom("не порт"), "не порт");  // taken as written
}

// windowPort is read once per process; ctest runs every case in a process of its own.
TEST(StartupValues, EmptyPortVariableLeavesTheDefault) {
    ASSERT_EQ(setenv("STASHWELL_PORT", "", 1), 0);
    EXPECT_EQ(windowPort(), "47817");
}

TEST(StartupValues, TerminalMeansACharacterDevice) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(isCharDevice(p[1]));
    close(p[0]);
    close(p[1]);

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(isCharDevice(fileno(f)));
    std::fclose(f);

    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    // The test is for a character device, not for an interactive terminal, so /dev/null passes
    // while a pipe and a regular file do not.
    EXPECT_TRUE(isCharDevice(null));
    close(null);

    EXPECT_FALSE(isCharDevice(-1));  // cannot be examined
}

TEST(StartupValues, StoppedIsKnownByIdentityNotByWords) {
    // The first argument gives the wrapped error its identity, and the format arguments give only
    // its text. That is why the stop message appears once, not twice.
    Error wrapped = wrapf(errStopped(), "{}: {}", "mail/a/INBOX/1.2.eml", errStopped());
    EXPECT_TRUE(wrapped.is(errStopped()));
    EXPECT_EQ(wrapped.message(), "mail/a/INBOX/1.2.eml: остановлено");
    EXPECT_EQ(errStopped().message(), "остановлено");
    // An error made separately with the same words is not the stop, so comparing messages would be
    // no substitute for is().
    EXPECT_FALSE(Error("остановлено").is(errStopped()));
}

TEST(StartupValues, ApplicationIdentifierPattern) {
    // regex_match has to cover the whole string, so 31 or 33 digits fail just as a wrong character
    // does.
    auto ok = [](const std::string& s) { return std::regex_match(s, appIDPattern()); };
    EXPECT_TRUE(ok("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(ok("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(ok("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(ok("0123456789abcdef0123456789abcdef0"));
    EXPECT_FALSE(ok("0123456789abcdef0123456789abcdeg"));
    EXPECT_FALSE(ok(""));
    for (std::string_view id : {windowClientID(), terminalClientID()}) {
        // A build may carry no identifier, so an empty one is accepted here.
        if (!id.empty()) {
            EXPECT_TRUE(ok(std::string(id))) << id;
        }
    }
}

// Feeds bytes through a pipe; the writing end is closed once everything is written.
class LineReaderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    // Nobody reads while this writes, so the text must fit in the pipe's own buffer or the write
    // would block.
    void type(std::string_view s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void endInput() {
        close(fds_[1]);
        // The -1 tells TearDown that this end is already closed, so the descriptor is not closed
        // twice.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(LineReaderTest, AnswersTypedAheadWaitForTheirPrompts) {
    LineReader r(fds_[0]);
    // all typed before the first prompt: one read takes every line
    type("да\n\n  /Volumes/Копия \r\nнет\nпоследняя");
    // Without this the read after the last line would wait forever instead of seeing the end.
    endInput();
    EXPECT_EQ(r.readLine().value(), "да");
    EXPECT_EQ(r.readLine().value(), "");
    // Only the newline is removed; spaces and the carriage return are left to the caller.
    EXPECT_EQ(r.readLine().value(), "  /Volumes/Копия \r");
    EXPECT_EQ(r.readLine().value(), "нет");
    EXPECT_EQ(r.readLine().value(), "последняя");
    auto end = r.readLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(errEndOfInput()));
    // The end is lasting: asking again fails again.
    EXPECT_FALSE(r.readLine());
}

TEST_F(LineReaderTest, LinesLongerThanTheBufferArriveWhole) {
    // With a 4-byte buffer the 37-character line needs many reads, and bytes read past its newline
    // must be kept for the next line.
    LineReader r(fds_[0], 4);
    std::string longLine(37, 'x');
    type(longLine + "\nab\ncd");
    endInput();
    EXPECT_EQ(r.readLine().value(), longLine);
    EXPECT_EQ(r.readLine().value(), "ab");
    EXPECT_EQ(r.readLine().value(), "cd");
    EXPECT_FALSE(r.readLine());
}

TEST(LineReader, ReadFailureIsAnError) {
    // Reading descriptor -1 fails, and that must stay distinguishable from input that simply
    // ended.
    LineReader r(-1);
    auto line = r.readLine();
    ASSERT_FALSE(line);
    EXPECT_FALSE(line.error().is(errEndOfInput()));
}

}  // namespace
}  // namespace sw::app
