#include "app/intake.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace vorlane::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Real loopback connections with their slots, as the limited listener makes them.
class Conns {
 public:
  Conns() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The server side (with its slot) of a new connection; the client side is kept.
  netlimit::Conn accept() {
    clients_.emplace_back(ioc_);
    clients_.back().connect(acceptor_.local_endpoint());
    tcp::socket server(ioc_);
    acceptor_.accept(server);
    auto slot = admission->Acquire("127.0.0.1");
    EXPECT_TRUE(slot.has_value());
    return netlimit::Conn{std::move(server), std::move(*slot)};
  }
  // Whether the server side of connection i was closed (the client reads EOF).
  bool closedByServer(size_t i) {
    char b;
    boost::system::error_code ec;
    asio::read(clients_[i], asio::buffer(&b, 1), ec);
    return ec == asio::error::eof;
  }
  tcp::socket& client(size_t i) { return clients_[i]; }

  asio::io_context ioc_;
  std::shared_ptr<netlimit::Admission> admission = netlimit::Admission::Create(1000, 1000, log::Logger());

 private:
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> clients_;
};

// The HTTPS server as the intake sees it: takes sockets and keeps their slots.
struct FakeServer {
  std::vector<tcp::socket> sockets;
  std::vector<std::string> prefixes;
  std::vector<std::shared_ptr<netlimit::Slot>> slots;
  HTTPSIntake::Serve serve() {
    return [this](tcp::socket s, std::string read, std::shared_ptr<netlimit::Slot> slot) {
      sockets.push_back(std::move(s));
      prefixes.push_back(std::move(read));
      slots.push_back(std::move(slot));
    };
  }
};

TEST(HTTPSIntake, HandsEachSlotToTheServerWithItsConnection) {
  Conns conns;
  FakeServer srv;
  HTTPSIntake intake;

  intake.Deliver(conns.accept(), "\x16");  // before Open: waits
  EXPECT_TRUE(srv.sockets.empty());
  EXPECT_EQ(conns.admission->open(), 1);
  intake.Open(srv.serve());
  ASSERT_EQ(srv.sockets.size(), 1u);
  EXPECT_EQ(srv.prefixes[0], "\x16");
  intake.Deliver(conns.accept(), "");
  ASSERT_EQ(srv.sockets.size(), 2u);
  EXPECT_EQ(conns.admission->open(), 2);

  srv.slots[1].reset();  // the server is done with the second connection
  EXPECT_EQ(conns.admission->open(), 1);
  srv.slots[0].reset();
  EXPECT_EQ(conns.admission->open(), 0);

  // Closed: later connections are closed at once.
  intake.Close();
  intake.Deliver(conns.accept(), "");
  EXPECT_EQ(srv.sockets.size(), 2u);
  EXPECT_EQ(conns.admission->open(), 0);
  EXPECT_TRUE(conns.closedByServer(2));
}

TEST(HTTPSIntake, WaitingConnectionsAreBoundedAndClosedWithTheIntake) {
  Conns conns;
  HTTPSIntake intake;
  for (size_t i = 0; i < HTTPSIntake::kMaxWaiting + 3; ++i) intake.Deliver(conns.accept(), "");
  EXPECT_EQ(conns.admission->open(), static_cast<int>(HTTPSIntake::kMaxWaiting));
  EXPECT_TRUE(conns.closedByServer(HTTPSIntake::kMaxWaiting)) << "beyond the bound: closed at once";
  intake.Close();
  EXPECT_EQ(conns.admission->open(), 0);
  EXPECT_TRUE(conns.closedByServer(0));
  FakeServer srv;
  intake.Open(srv.serve());  // after Close: nothing is served
  EXPECT_TRUE(srv.sockets.empty());
}

TEST(ICEIntake, HandsConnectionsToTheEngineOrClosesThemWithoutOne) {
  Conns conns;
  ICEIntake ice("127.0.0.1:9987");
  EXPECT_EQ(ice.Addr(), "127.0.0.1:9987");

  ice.Deliver(conns.accept(), "stun");
  EXPECT_TRUE(conns.closedByServer(0)) << "no receiver yet";
  EXPECT_EQ(conns.admission->open(), 0);

  std::vector<std::pair<tcp::socket, std::string>> got;
  ice.OnConnection([&](tcp::socket s, std::string read) { got.emplace_back(std::move(s), std::move(read)); });
  ice.Deliver(conns.accept(), "framed");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "framed");
  EXPECT_EQ(conns.admission->open(), 0) << "the engine takes only the socket";
  asio::write(got[0].first, asio::buffer(std::string("x")));
  char b = 0;
  asio::read(conns.client(1), asio::buffer(&b, 1));
  EXPECT_EQ(b, 'x') << "the very connection was handed over";

  ice.Close();
  ice.Deliver(conns.accept(), "");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(conns.closedByServer(2));
}

}  // namespace
}  // namespace vorlane::app
