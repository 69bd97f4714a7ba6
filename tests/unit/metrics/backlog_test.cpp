// The kernel's accept queues, and which instances they may be asked for.
#include "metrics/backlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(Backlog, OnlyInstancesOfThisHostAreMeasured) {
  struct Case {
    std::string address;
    bool local;
  };
  for (const auto& c : std::vector<Case>{
           {"/run/uwsgi/app/web/stats.sock", true},
           {"stats.sock", true},
           {"127.0.0.1:9191", true},
           {"127.3.4.5:9191", true},
           {"[::1]:9191", true},
           {"localhost:9191", true},
           {"LocalHost:9191", true},
           {"http://127.0.0.1:9191", true},
           {"http://localhost:9191/stats", true},
           {"10.0.0.7:9191", false},
           {"[2001:db8::1]:9191", false},
           {"stats.example.org:9191", false},
           {"http://web1:9191", false},
           {"0.0.0.0:9191", false},  // not where an instance can be read from
       })
    EXPECT_EQ(metrics::LocalStatsAddress(c.address), c.local) << c.address;
}

// A listener on 127.0.0.1 is found under "localhost:PORT" as under its address.
TEST(Backlog, LocalhostMatchesTheLoopbackListener) {
  // The address is left at port 0, so the kernel picks a free port, which getsockname reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog of 7 is the limit each matching address must report.
  ASSERT_EQ(::listen(fd, 7), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto got = metrics::ListenBacklogs({"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port});
  ::close(fd);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_TRUE(got->contains("localhost:" + port));
  EXPECT_EQ(got->at("localhost:" + port).limit, 7);
  EXPECT_EQ(got->at("127.0.0.1:" + port).limit, 7);
  EXPECT_FALSE(got->contains("[::1]:" + port));  // nothing listens there
}

}  // namespace
