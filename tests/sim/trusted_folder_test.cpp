// Which folders root takes a control client's word for: owner and write permission of the
// folder, of every folder above it and of the database files in it, judged without following a
// link or opening a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "trusted_folder.h"

namespace simtest {
namespace {

// User id the tests give folders and files to as "another user"; the refusal texts below quote it
// as "belongs to user 65534".
constexpr uid_t kNobody = 65534;
// Database files judged inside the folder; the "no key or module list yet" case shows that a
// missing one is accepted, while a present one must be a regular file.
constexpr const char *kFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};

// /tmp/slotrw-trust-XXXXXX/up/db with the three files: root's, closed to others.
class TrustedFolderTest : public ::testing::Test {
 protected:
  // Handing folders to another user with lchown needs root, so without an effective uid of 0 every
  // test here is skipped.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  }
  void TearDown() override {
    if (!top_.empty()) std::system(("rm -rf '" + top_ + "'").c_str());
  }

  // Each call deletes the previous tree first, so every case starts from the same state: top and
  // up at 0755, db at 0700 and the files at 0600, all owned by root because the process runs as
  // root.
  void MakeTree() {
    if (!top_.empty()) std::system(("rm -rf '" + top_ + "'").c_str());
    char dir[] = "/tmp/slotrw-trust-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    top_ = dir;
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(mkdir(Up().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Db().c_str(), 0700), 0);
    for (const char *f : kFiles) {
      // The temporary stream is flushed and closed at the end of this statement, so the file
      // exists before chmod runs.
      std::ofstream(Db() + "/" + f) << "x";
      ASSERT_EQ(chmod((Db() + "/" + f).c_str(), 0600), 0);
    }
  }

  std::string Up() const { return top_ + "/up"; }
  std::string Db() const { return top_ + "/up/db"; }

  std::string top_;
};

struct Case {
  const char *what;
  // Spoils the fresh tree and returns the path to ask for; the comma expressions in the table make
  // the change first and then yield the path.
  std::function<std::string(const std::string &up, const std::string &db)> spoil;  // the path to ask for
  const char *refusal;                                                             // nullptr: taken
};

TEST_F(TrustedFolderTest, OnlyFoldersAndFilesNoOneElseCanWriteAreTaken) {
  // lchown changes a symbolic link itself rather than its target; the cases here apply it only to
  // real folders and files.
  auto own = [](const std::string &p, uid_t uid) { EXPECT_EQ(lchown(p.c_str(), uid, uid), 0) << p; };
  auto mode = [](const std::string &p, mode_t m) { EXPECT_EQ(chmod(p.c_str(), m), 0) << p; };
  const Case cases[] = {
      {"root's folders, closed to others", [](auto, auto db) { return db; }, nullptr},
      {"a root-owned sticky folder above, writable by all (as /tmp)",
       [&](auto up, auto db) { return mode(up, 01777), db; }, nullptr},
      {"no key or module list yet",
       [](auto, auto db) { return unlink((db + "/key4.db").c_str()), unlink((db + "/pkcs11.txt").c_str()), db; },
       nullptr},
      {"the folder is another user's", [&](auto, auto db) { return own(db, kNobody), db; }, "belongs to user 65534"},
      {"a folder above is another user's", [&](auto up, auto db) { return own(up, kNobody), db; },
       "belongs to user 65534"},
      {"the folder is writable by its group", [&](auto, auto db) { return mode(db, 0770), db; },
       "can be written by others"},
      {"a folder above is writable by all", [&](auto up, auto db) { return mode(up, 0777), db; },
       "can be written by others"},
      {"a sticky folder above that is another user's",
       [&](auto up, auto db) { return own(up, kNobody), mode(up, 01777), db; }, "belongs to user 65534"},
      {"the folder itself is root's and sticky, writable by all", [&](auto, auto db) { return mode(db, 01777), db; },
       "can be written by others"},
      {"the certificates are another user's", [&](auto, auto db) { return own(db + "/cert9.db", kNobody), db; },
       "cert9.db belongs to user 65534"},
      {"the module list is writable by its group", [&](auto, auto db) { return mode(db + "/pkcs11.txt", 0660), db; },
       "pkcs11.txt can be written by others"},
      {"the keys are a folder",
       [](auto, auto db) { return unlink((db + "/key4.db").c_str()), mkdir((db + "/key4.db").c_str(), 0700), db; },
       "key4.db is not a regular file"},
      {"the certificates are a FIFO",
       [](auto, auto db) { return unlink((db + "/cert9.db").c_str()), mkfifo((db + "/cert9.db").c_str(), 0600), db; },
       "cert9.db is not a regular file"},
      {"the module list is a link to a sound file",
       [](auto, auto db) {
         // The link points at a sound file in the same folder, so the refusal can only come from
         // the link itself.
         return unlink((db + "/pkcs11.txt").c_str()), symlink((db + "/key4.db").c_str(), (db + "/pkcs11.txt").c_str()),
                db;
       },
       "pkcs11.txt is a symbolic link"},
      {"the folder asked for is a link to a sound folder",
       [](auto up, auto db) { return symlink(db.c_str(), (up + "/link").c_str()), up + "/link"; },
       "link is a symbolic link"},
      {"a folder above is a link",
       [](auto up, auto) { return symlink(up.c_str(), (up + "-link").c_str()), up + "-link/db"; },
       "up-link is a symbolic link"},
      {"a relative path", [](auto, auto db) { return db.substr(1); }, "is not an absolute path"},
      {"a path through ..", [](auto up, auto) { return up + "/../up/db"; }, "names . or .."},
      {"a folder that is not there", [](auto up, auto) { return up + "/none"; }, "there is no folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MakeTree();
    // Every accepted case returns Db() unchanged, which is why the inode check below compares
    // against Db().
    const std::string path = c.spoil(Up(), Db());
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const int fd = sim::OpenTrustedFolder(path, kFiles, &why);
    // A FIFO in place of cert9.db would block an open with no writer; this bound catches any such
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited for something";
    if (c.refusal == nullptr) {
      EXPECT_GE(fd, 0) << why;
      struct stat held, named;
      ASSERT_EQ(fstat(fd, &held), 0);
      ASSERT_EQ(stat(Db().c_str(), &named), 0);
      // The descriptor must name the same inode as db, not some other folder reached along the
      // path.
      EXPECT_EQ(held.st_ino, named.st_ino) << "the descriptor is the folder asked for";
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      // The reason must stay on a single line.
      EXPECT_EQ(why.find('\n'), std::string::npos);
    }
    // Also closes a descriptor that a refusing case wrongly returned.
    if (fd >= 0) close(fd);
  }
}

// Where pcscd runs as a user of its own, that user's folders are as good as root's.
TEST_F(TrustedFolderTest, TheProcessesOwnUserIsTrustedLikeRoot) {
  MakeTree();
  ASSERT_EQ(lchown(Db().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lchown((Db() + "/cert9.db").c_str(), kNobody, kNobody), 0);
  // The child sets all three uids to kNobody, so it cannot get root back. Exit 2 means the switch
  // failed, 0 means accepted and 1 means refused; _exit skips the test framework's cleanup in the
  // forked copy.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
    std::string why;
    _exit(sim::OpenTrustedFolder(Db(), kFiles, &why) >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused to the folder's own user";
  std::string why;
  // Back in the root parent, the same folder is now owned by another user and must be refused.
  EXPECT_LT(sim::OpenTrustedFolder(Db(), kFiles, &why), 0) << "taken by root from another user";
}

// An ordinary user's private pcscd runs in a user namespace of its own, where root's folders
// show as the overflow user: its own folder under / and /tmp is taken, one others may write is not.
TEST_F(TrustedFolderTest, InAUserNamespaceRootsFoldersShowAsTheOverflowUserAndAreTaken) {
  // The whole tree from top down belongs to this user, while / and /tmp above stay root's.
  constexpr uid_t kUser = 65533;
  MakeTree();
  for (const std::string &p : {top_, Up(), Db(), Db() + "/cert9.db", Db() + "/key4.db", Db() + "/pkcs11.txt"}) {
    ASSERT_EQ(lchown(p.c_str(), kUser, kUser), 0);
  }
  const std::string open = Up() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(lchown(open.c_str(), kUser, kUser), 0);
  // Group write makes this folder one that others may write, so it must be refused even though its
  // owner is trusted.
  ASSERT_EQ(chmod(open.c_str(), 0770), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user maps only itself, as unshare --map-root-user does.
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(2);
    prctl(PR_SET_DUMPABLE, 1);  // else /proc/self stays root's after the change of user
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    // The kernel accepts an unprivileged gid_map only after setgroups has been denied. The maps
    // make kUser show as uid 0 inside, so root's real folders appear unmapped.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << kUser << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << kUser << " 1";
    // Exit 3 means the mapping did not make the process root inside the namespace.
    if (geteuid() != 0) _exit(3);
    std::string why;
    if (sim::OpenTrustedFolder(Db(), kFiles, &why) < 0) _exit(4);
    // An empty file list means only the folders are judged.
    _exit(sim::OpenTrustedFolder(open, {}, &why) < 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 77 comes only from a failed unshare.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine makes no user namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the user's own folder refused; 5: a folder others may write taken";
}

}  // namespace
}  // namespace simtest
