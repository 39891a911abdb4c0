/*
 * Checks writeDurably against a real directory: the permissions it gives a replaced file, and that
 * a failed write changes nothing. The fixture makes a fresh directory for each test and removes it
 * afterwards. Both tests put an older file in place first, run a table of cases over it, then
 * compare content and count directory entries, so a leftover temporary file shows up as a second
 * entry.
 */
#include "localfs/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/stream.h"

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;

class DurableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "durable-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real name only
        // after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const char* name) const { return (dir / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        // A failed stat is reported without stopping the test, and the zeroed struct then yields
        // mode 0.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }
    size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

    fs::path dir;
};

// A reader that fails after its first bytes.
class Broken final : public Reader {
public:
    Result<size_t> read(std::span<char> buf) override {
        if (given) return fail(Error("источник оборвался"));
        given = true;
        buf[0] = 'x';
        return 1;
    }
    bool given = false;
};

TEST_F(DurableTest, ModeOfTheNewFile) {
    struct Case {
        mode_t umask, mode;
        // When false the umask applies: 0644 under 077 gives 0600. When true it must not: 0600
        // under 0277 would otherwise end as 0400.
        bool exact;
        unsigned want;
    } cases[] = {
        {022, 0644, false, 0644},
        {077, 0644, false, 0600},
        {0277, 0600, true, 0600},  // a file with secrets stays readable by its owner
        {0, 0600, true, 0600},     // and never wider, whatever the older file had
    };
    const std::string path = file("f");
    for (const auto& c : cases) {
        std::ofstream(path) << "older";
        // Starting from 0777 makes any permission inherited from the older file visible.
        fs::permissions(path, fs::perms::all);
        mode_t old = ::umask(c.umask);
        StringReader body("new");
        auto s = writeDurably(path, body, 3, {.tmpPrefix = ".f.tmp-", .mode = c.mode, .exactMode = c.exact});
        ::umask(old);
        // The umask belongs to the whole process and a failed ASSERT leaves the function, so it is
        // restored before this check.
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(mode(path), c.want) << std::oct << c.umask;
        EXPECT_EQ(read(path), "new");
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(DurableTest, FailureLeavesTheOlderFileAndNoTemporaryOne) {
    const std::string path = file("f");
    auto refuse = [] { return Status(fail(Error("занято"))); };
    struct Case {
        std::string name;
        std::function<Status(DurableWrite&)> write;
        std::string want;
    } cases[] = {
        {"body fails",
         [&](DurableWrite& how) {
             // Delivers one byte before failing, so the error comes in mid-body.
             Broken body;
             return writeDurably(path, body, -1, how);
         },
         "источник оборвался"},
        {"body short",
         [&](DurableWrite& how) {
             StringReader body("ab");
             return writeDurably(path, body, 5, how);
         },
         "записано 2 байт из 5"},
        {"name taken",
         [&](DurableWrite& how) {
             how.whenTaken = refuse;
             StringReader body("new");
             return writeDurably(path, body, 3, how);
         },
         "занято"},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << "older";
        // Built anew for each case, because "name taken" sets whenTaken on it.
        DurableWrite how{.tmpPrefix = "%tmp-"};
        auto s = c.write(how);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.want) << c.name;
        EXPECT_EQ(read(path), "older") << c.name;
        EXPECT_EQ(entries(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace sw::localfs
