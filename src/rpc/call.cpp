#include "rpc/call.h"

namespace zorvane::rpc {

namespace {

// Every read and write gets a fresh deadline, so only a stall fails the call.
class idleDeadlineStream : public tavlo::rw::Stream {
 public:
  idleDeadlineStream(tavlo::mux::Conn inner, std::chrono::milliseconds idle)
      : inner_(std::move(inner)), idle_(idle) {}

  Result<size_t> Read(char* buf, size_t n) override {
    inner_->SetReadDeadline(tavlo::rw::Clock::now() + idle_);
    return inner_->Read(buf, n);
  }
  Result<size_t> Write(const char* buf, size_t n) override {
    inner_->SetWriteDeadline(tavlo::rw::Clock::now() + idle_);
    return inner_->Write(buf, n);
  }
  Result<size_t> WriteVec(const struct iovec* iov, int cnt) override {
    inner_->SetWriteDeadline(tavlo::rw::Clock::now() + idle_);
    return inner_->WriteVec(iov, cnt);
  }
  Result<> Close() override { return inner_->Close(); }
  void SetReadDeadline(tavlo::rw::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(tavlo::rw::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  tavlo::mux::Conn inner_;
  std::chrono::milliseconds idle_;
};

}  // namespace

std::shared_ptr<tavlo::mux::Dialer> WithCallTimeout(std::shared_ptr<tavlo::mux::Dialer> dialer,
                                                    std::chrono::milliseconds idle) {
  return std::make_shared<tavlo::mux::funcDialer>([dialer = std::move(dialer), idle]() -> Result<tavlo::mux::Conn> {
    auto c = dialer->Dial();
    ZTRY(c);
    return tavlo::mux::Conn(std::make_shared<idleDeadlineStream>(std::move(*c), idle));
  });
}

}  // namespace zorvane::rpc
