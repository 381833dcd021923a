#include "http/reply_loan.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace velmarin::http {

namespace {

/// The look before replying: a peek, so that bytes of a next request stay in
/// the socket for the connection to read. Nothing for the end of the stream.
std::optional<Look> look_at(int socket_fd) noexcept {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Look::input_waiting;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Look::nothing_waiting;
  return std::nullopt;
}

/// A reply written whole, on a connection that stays open and has nothing
/// more to read yet, leaves the connection nothing to do until the client's
/// next request, which wakes its loop anyway.
bool can_wait_for_the_next_request(const ReplyOutcome& outcome, const ReplyContext& context) {
  const auto* written = std::get_if<Written>(&outcome);
  return written != nullptr && written->result == WriteResult::done && context.keep_alive &&
         written->look == Look::nothing_waiting;
}

}  // namespace

ReplyOutcome finish_reply(Reply reply, ReplyLoan& loan) {
  if (!loan.may_write) return Unwritten{std::move(reply)};
  Look look = Look::not_made;
  if (loan.look_first) {
    const std::optional<Look> seen = look_at(loan.socket.get());
    if (!seen) {
      // The reply ends here, and any file it holds is closed now, before the
      // loan goes back (a parameter would live until the caller is done).
      reply.body = ReplyBody();
      return ClientGone{};
    }
    look = *seen;
  }
  try {
    // A file the reply does not send closes here, with the reply.
    [[maybe_unused]] runtime::UniqueFd unsent = loan.output.append_reply(reply, loan.context);
  } catch (...) {
    return Written{WriteResult::failed, look};  // no memory for the head
  }
  return Written{write_output(loan.socket.get(), loan.output), look};
}

ReplyOutcome write_more(ReplyLoan& loan) {
  return Written{write_output(loan.socket.get(), loan.output), Look::not_made};
}

LoanInJob::~LoanInJob() {
  if (!loan_) return;
  switch (if_dropped_) {
    case IfDropped::internal_error: {
      Reply reply;
      reply.status = 500;
      give_back(Unwritten{std::move(reply)});
      break;
    }
    case IfDropped::write_failed:
      give_back(Written{WriteResult::failed, Look::not_made});
      break;
  }
}

void give_back(LoanBox loan, ReplyOutcome outcome) noexcept {
  const Lender lender = loan->lender;
  const bool unhurried = can_wait_for_the_next_request(outcome, loan->context);
  loan->outcome = std::move(outcome);
  auto deliver = [loan = std::move(loan)]() mutable {
    ReplyReceiver* receiver = loan->lender.receiver;
    receiver->on_reply(std::move(loan));
  };
  try {
    if (unhurried && lender.missed != nullptr) {
      lender.loop->post_unhurried(std::move(deliver), *lender.missed);
    } else {
      lender.loop->post(std::move(deliver));
    }
  } catch (...) {
    // No memory to post it: the loan is lost, and its connection with it.
  }
}

}  // namespace velmarin::http
