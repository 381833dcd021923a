#pragma once

// The loan of a file reply: what a connection hands the blocking-pool job that
// answers a request from the files, and what comes back. The job needs the
// socket, to write the reply, and the connection's buffers: the request's
// views point into its input, and the reply follows what its output holds.
// The loan moves them into the job and back with the outcome: at any moment
// either the connection or the job holds them. What follows the outcome is the
// connection's to decide. The steps themselves are in file_reply.hpp.

#include <cstdint>
#include <memory>
#include <variant>

#include "http/asset_service.hpp"
#include "http/close_rule.hpp"
#include "http/connection_buffers.hpp"
#include "http/output.hpp"
#include "http/reply.hpp"
#include "http/reply_encoder.hpp"
#include "http/request.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/worker.hpp"

namespace velmarin::http {

struct ReplyLoan;
/// A loan on its way: handing it over moves a pointer.
using LoanBox = std::unique_ptr<ReplyLoan>;

/// Gets back what it lent, with the outcome in it, on its own loop.
class ReplyReceiver {
 public:
  virtual void on_reply(LoanBox loan) = 0;

 protected:
  ~ReplyReceiver() = default;
};

/// Where a loan goes back to, and where its jobs run.
struct Lender {
  runtime::Worker* worker = nullptr;
  ReplyReceiver* receiver = nullptr;
  /// Events that came for the lender since the loan was made (see
  /// EventLoop::post_unhurried).
  runtime::MissedEvents* missed = nullptr;
};

/// What the look before writing found.
enum class Look : std::uint8_t { not_made, nothing_waiting, input_waiting };

/// The reply, for the connection to write.
struct Unwritten {
  Reply reply;
};
/// The look found the end of the client's stream: nothing was written.
struct ClientGone {};
/// Written as far as `result` says; what is left stays in the output.
struct Written {
  WriteResult result = WriteResult::failed;
  Look look = Look::not_made;
  /// The job closed the socket after the reply, as may_close() allowed.
  bool closed = false;
};

using ReplyOutcome = std::variant<Unwritten, ClientGone, Written>;

/// What the connection lends, and what it lends it for. Meaningful only while
/// it is lent; the connection takes its socket and buffers back out of it.
struct ReplyLoan {
  Lender lender;
  runtime::UniqueFd socket;
  BufferBox buffers;
  /// Views into the buffers' input. They stay valid wherever the loan goes:
  /// the buffers move as a whole (a pointer), and while they are lent,
  /// nothing consumes or reads into them (the job only reads the request).
  Request request;
  /// The look-up that makes the reply; none for the rest of a file body.
  FileStep step;
  ReplyContext context;
  /// The job writes the reply. If not, it hands the reply back unwritten: a
  /// request body is to be discarded first, or the client has ended its stream.
  bool may_write = false;
  /// Nothing of a next request is buffered: before writing, the job looks
  /// whether the client has ended its stream (it then gets no reply).
  bool look_first = false;
  /// Once the reply is written whole and no input waits, the connection has
  /// nothing to do until the client's next request, whose event wakes its
  /// loop anyway: the loan may go back without waking it.
  bool rests_after_reply = false;
  /// What the connection knew of its end when it lent. A connection that
  /// ends after this reply has nothing left to do once the job may close its
  /// socket (may_close, with what the job learns): the job closes it then,
  /// and the loan goes back without waking the loop.
  CloseFacts facts;
  /// What became of the reply; set when the loan goes back.
  ReplyOutcome outcome;
};

/// A loan record of this thread: a kept one, or a new one.
LoanBox take_loan();
/// Keeps a loan record that has come back, emptied, for this thread's next loan.
void shelve_loan(LoanBox loan) noexcept;

}  // namespace velmarin::http
