// The private copies of program modules: each load has its own globals, and no copy's file
// outlives its mapping, so a host process that dies (killed, crashed) leaves nothing in the
// temporary directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/process/ModuleImage.h"

namespace {

namespace fs = std::filesystem;

typedef int (*IncrementProc)();

// TMPDIR pointed at a fresh directory for the length of a test, and put back.
class FreshTempDirectory {
public:
    FreshTempDirectory() {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        hadOld_ = old != nullptr;
        char name[] = "/tmp/tessivo-module-copy-test-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
        setenv("TMPDIR", path_.c_str(), 1);
    }
    ~FreshTempDirectory() {
        if (hadOld_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(path_, ec)) names.push_back(e.path().filename());
        return names;
    }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

std::unique_ptr<sim::ModuleImage> LoadTestProgram() {
    std::string error;
    bool notFound = false;
    std::unique_ptr<sim::ModuleImage> image = sim::ModuleImage::Load(TESSIVO_TEST_PROGRAM, &error, &notFound);
    EXPECT_NE(image, nullptr) << error;
    return image;
}

int Increment(const sim::ModuleImage& image) {
    auto increment = reinterpret_cast<IncrementProc>(image.Symbol("TestProgramIncrement"));
    return increment != nullptr ? increment() : -1;
}

TEST(ModuleCopies, EachLoadHasItsOwnGlobalsAndNoFileWhileLoaded) {
    FreshTempDirectory tmp;
    ASSERT_FALSE(tmp.Path().empty());
    std::unique_ptr<sim::ModuleImage> a = LoadTestProgram();
    std::unique_ptr<sim::ModuleImage> b = LoadTestProgram();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->CopyPath(), b->CopyPath());
    EXPECT_EQ(Increment(*a), 1);
    EXPECT_EQ(Increment(*a), 2);
    EXPECT_EQ(Increment(*b), 1);
    EXPECT_TRUE(tmp.Entries().empty()) << tmp.Entries().front();
    // A load after an unload is a fresh copy under a name the loader has not seen, with fresh
    // globals, even while another copy of the module stays loaded.
    a.reset();
    std::unique_ptr<sim::ModuleImage> c = LoadTestProgram();
    ASSERT_TRUE(c);
    EXPECT_EQ(Increment(*c), 1);
    EXPECT_EQ(Increment(*b), 2);
    EXPECT_TRUE(tmp.Entries().empty());
}

TEST(ModuleCopies, AKilledHostProcessLeavesNoCopyBehind) {
    FreshTempDirectory tmp;
    ASSERT_FALSE(tmp.Path().empty());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child host: two modules loaded and in use, then it waits to be killed.
        close(ready[0]);
        std::string error;
        bool notFound = false;
        auto first = sim::ModuleImage::Load(TESSIVO_TEST_PROGRAM, &error, &notFound);
        auto second = sim::ModuleImage::Load(TESSIVO_TEST_PROGRAM, &error, &notFound);
        const char answer = first && second && Increment(*first) == 1 && Increment(*second) == 1 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = tmp.Entries();
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(ModuleCopies, KeptCopiesStayWhileLoadedAndGoWithTheUnload) {
    FreshTempDirectory tmp;
    ASSERT_FALSE(tmp.Path().empty());
    setenv("TESSIVO_KEEP_MODULE_COPIES", "1", 1);
    std::unique_ptr<sim::ModuleImage> image = LoadTestProgram();
    unsetenv("TESSIVO_KEEP_MODULE_COPIES");
    ASSERT_TRUE(image);
    EXPECT_TRUE(fs::exists(image->CopyPath()));
    EXPECT_EQ(Increment(*image), 1);
    image.reset();
    EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
