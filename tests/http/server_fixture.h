// A server on loopback for one test, shut down when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.h"
#include "loopback.h"

namespace tarvel::http::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}) {
    // Port 0 lets the system pick a free port, so address() has a meaning only after this has run.
    server_ = std::make_unique<Server>(rt_.ioc(), std::move(h), o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    served_ = boost::asio::co_spawn(rt_.ioc(), server_->Serve(), boost::asio::use_future);
  }
  void TearDown() override {
    // A test that has shut its server down itself resets server_, which skips this.
    if (server_) {
      rt_.run(server_->Shutdown(std::chrono::seconds(2)));
      ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  std::string address() { return server_->LocalAddress(); }

  Runtime rt_;
  // Declared after rt_ and so destroyed before it: the server is built on that runtime's
  // io_context.
  std::unique_ptr<Server> server_;
  std::future<boost::system::error_code> served_;
};

}  // namespace tarvel::http::testing
