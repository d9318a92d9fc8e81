// The virtual reader's control socket as it lives inside pcscd: made without the process-wide
// umask, fair to every client, and loud about clients that stop reading; and `slotrw-sim serve`,
// the reader without pcscd.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace {

using namespace std::chrono_literals;

class ControlSocketInService : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/slotrw-socket-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/control.sock";
  }
  void TearDown() override {
    server_.Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
  }

  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  std::string dir_, path_;
  sim::Reader reader_{0x340};
  sim::ControlServer server_{reader_};
};

TEST_F(ControlSocketInService, MadePrivateWithoutTouchingTheUmask) {
  const mode_t before = umask(0022);
  // Another thread of the service watches the umask while the socket is made.
  std::atomic<bool> done{false}, changed{false};
  std::thread watcher([&] {
    while (!done) {
      const mode_t seen = umask(0022);
      if (seen != 0022) changed = true;
    }
  });
  std::string error;
  const bool started = server_.Start(path_, &error);
  done = true;
  watcher.join();
  umask(before);
  ASSERT_TRUE(started) << error;
  EXPECT_FALSE(changed) << "the umask was changed while the socket was made";
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"control.sock"}) << "no private folder left behind";
  std::string reply;
  EXPECT_TRUE(sim::ControlRequest(path_, "status", &reply, &error)) << error;
}

TEST_F(ControlSocketInService, TricklingClientsLoseTheirPlaceAfterTheIdleLimit) {
  std::string error, reply;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  // Eight clients each send a byte every half second and never a whole line.
  std::vector<int> tricklers;
  for (int i = 0; i < 8; ++i) tricklers.push_back(Connect());
  std::this_thread::sleep_for(200ms);
  // A ninth client is turned away (its answer can be lost to the close racing its request).
  if (sim::ControlRequest(path_, "status", &reply, &error)) {
    EXPECT_EQ(reply, "error too many clients");
  } else {
    EXPECT_NE(error.find("closed the connection"), std::string::npos) << error;
  }
  const auto start = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - start < 30s) {
    for (int fd : tricklers) (void)!send(fd, "s", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(500ms);
    served = sim::ControlRequest(path_, "status", &reply, &error) && reply.rfind("ok", 0) == 0;
  }
  EXPECT_TRUE(served) << "bytes without a line kept every place taken";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "dropped before the idle limit";
  for (int fd : tricklers) close(fd);
}

// A ninth client that never stops sending is turned away after a bounded read of what it sent:
// the server thread goes on serving the eight, and a stop (a reader close) ends at once.
TEST_F(ControlSocketInService, AStreamingClientTurnedAwayDoesNotPinTheServer) {
  // The server thread is held inside a "sleep" line while the ninth client connects and fills
  // its side, so the turn-away meets a full socket whatever the scheduling.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.SetSystemPowerHook([released](sim::SystemPower) {
    released.wait();
    return std::string("ok");
  });
  std::string error;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  std::vector<int> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Connect());
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(send(eight[1], "sleep\n", 6, MSG_NOSIGNAL), 6);
  std::this_thread::sleep_for(100ms);
  const int ninth = Connect();
  int deep = 8 << 20;
  if (setsockopt(ninth, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0) {
    setsockopt(ninth, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
  }
  fcntl(ninth, F_SETFL, O_NONBLOCK);
  const std::string chunk(1 << 16, 'x');
  while (send(ninth, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  fcntl(ninth, F_SETFL, 0);
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streamers;
  for (int i = 0; i < 3; ++i) {
    streamers.emplace_back([&] {
      while (streaming.load() && send(ninth, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }
  release.set_value();
  std::this_thread::sleep_for(300ms);
  // One of the eight is still answered.
  ASSERT_EQ(send(eight[0], "status\n", 7, MSG_NOSIGNAL), 7);
  pollfd p = {eight[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 1) << "the server thread is held by the ninth client";
  auto stopped = std::async(std::launch::async, [this] { server_.Stop(); });
  const bool stoppedInTime = stopped.wait_for(5s) == std::future_status::ready;
  // Free a pinned server before failing, so the test ends rather than hangs.
  streaming.store(false);
  shutdown(ninth, SHUT_RDWR);
  for (std::thread &t : streamers) t.join();
  stopped.wait();
  EXPECT_TRUE(stoppedInTime) << "the stop waited for the ninth client to stop sending";
  close(ninth);
  for (int fd : eight) close(fd);
}

TEST_F(ControlSocketInService, AClientThatDoesNotReadItsRepliesIsClosed) {
  std::string error, reply;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  const int fd = Connect();
  int buffer = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "status\n";
    return s;
  }();
  // Keep asking without reading a single reply: the server closes the connection.
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  while (!closed && std::chrono::steady_clock::now() - start < 30s) {
    const ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) closed = true;
    if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  close(fd);
  // Everyone else is still served.
  EXPECT_TRUE(sim::ControlRequest(path_, "status", &reply, &error)) << error;
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
}

TEST_F(ControlSocketInService, StandaloneServeAndTheHintForAnUnreachableSocket) {
  const std::string tool = SLOTRW_SIM_TOOL;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(tool.c_str(), tool.c_str(), "--socket", dir_.c_str(), "serve", "--card", "t1", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string reply, error;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = sim::ControlRequest(path_, "status", &reply, &error);
  }
  EXPECT_TRUE(up) << error;
  EXPECT_NE(reply.find("card=t1"), std::string::npos) << reply;
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket goes with the reader";

  const std::string out = dir_ + "/err.txt";
  const int code = std::system((tool + " --socket '" + dir_ + "' status 2>'" + out + "'").c_str());
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 1);
  std::string text(4096, '\0');
  FILE *f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  EXPECT_NE(text.find("cannot reach"), std::string::npos) << text;
  EXPECT_NE(text.find("slotrw-sim serve"), std::string::npos) << text;
  EXPECT_NE(text.find("pcscd"), std::string::npos) << text;
}

}  // namespace
