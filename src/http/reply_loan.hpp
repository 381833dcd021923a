#pragma once

// A reply finished off the connection's thread. The asset mount answers on
// the blocking pool, where the files are; so that a file reply costs one trip
// there, the connection lends the job its socket, and the job looks for the
// client's end of stream and writes the reply. The loan moves the socket, the
// request's bytes and the queued output into the job and back with the
// outcome: at any moment either the connection or the job holds them.

#include <cstdint>
#include <variant>

#include "http/output.hpp"
#include "http/pinned_request.hpp"
#include "http/reply.hpp"
#include "http/reply_encoder.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::http {

struct ReplyReturn;

/// Gets back what it lent, with the outcome, on its own loop.
class ReplyReceiver {
 public:
  virtual void on_reply(ReplyReturn returned) = 0;

 protected:
  ~ReplyReceiver() = default;
};

/// Where a loan goes back to.
struct Lender {
  runtime::EventLoop* loop = nullptr;
  ReplyReceiver* receiver = nullptr;
  runtime::LoopRound lent_in = 0;  ///< the loop's round when the loan was made
};

/// What a connection lends the job that finishes its reply.
struct ReplyLoan {
  Lender lender;
  /// The socket the job writes the reply to. Not open: the job hands the
  /// reply back unwritten (a request body is to be discarded first, or the
  /// client has ended its stream).
  runtime::UniqueFd socket;
  PinnedRequest request;
  /// Output queued ahead of the reply; the reply is appended to it.
  Output output;
  ReplyContext context;
  /// Nothing of a next request is buffered: before writing, the job looks
  /// whether the client has ended its stream (it then gets no reply).
  bool look_first = false;
};

/// What the look before writing found.
enum class Look : std::uint8_t { not_made, nothing_waiting, input_waiting };

/// The reply, for the connection to write.
struct Unwritten {
  Reply reply;
};
/// The look found the end of the client's stream: nothing was written.
struct ClientGone {};
/// Written as far as `result` says; what is left stays in the loan's output.
struct Written {
  WriteResult result = WriteResult::failed;
  Look look = Look::not_made;
};

using ReplyOutcome = std::variant<Unwritten, ClientGone, Written>;

/// A loan back with its lender.
struct ReplyReturn {
  ReplyLoan loan;
  ReplyOutcome outcome;
};

/// Finishes `reply` as the loan allows: the look, then the reply appended to
/// the output and written. Blocks on a file body: on the blocking pool.
ReplyOutcome finish_reply(Reply reply, ReplyLoan& loan);

/// Writes more of the loan's output (the rest of a file body). Blocks: on the
/// blocking pool.
ReplyOutcome write_more(ReplyLoan& loan);

/// Sends `loan` back to its lender, on the lender's loop, with `outcome`.
void give_back(ReplyLoan loan, ReplyOutcome outcome) noexcept;

/// A loan in a job: it goes back to its lender exactly once, with the job's
/// outcome, or, when the job is dropped unrun, with the outcome given for
/// that case.
class LoanInJob {
 public:
  LoanInJob(ReplyLoan loan, ReplyOutcome if_dropped) noexcept
      : loan_(std::move(loan)), if_dropped_(std::move(if_dropped)) {}
  LoanInJob(LoanInJob&& other) noexcept;
  LoanInJob& operator=(LoanInJob&&) = delete;
  ~LoanInJob();

  ReplyLoan& loan() noexcept { return loan_; }

  /// Sends the loan back with `outcome` (see http::give_back).
  void give_back(ReplyOutcome outcome) noexcept;

 private:
  ReplyLoan loan_;
  ReplyOutcome if_dropped_;
  bool given_back_ = false;
};

}  // namespace velmarin::http
