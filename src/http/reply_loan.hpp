#pragma once

// A reply finished off the connection's thread. A request for a file needs a
// look-up in the files, which blocks and so runs on the blocking pool; so that
// a file reply costs one trip there, the connection lends the job its socket,
// and the job runs the look-up, looks for the client's end of stream and
// writes the reply. The loan moves the socket, the request's bytes and the
// queued output into the job and back with the outcome: at any moment either
// the connection or the job holds them. The job reports what it found and
// did; what follows is the connection's to decide.

#include <cstdint>
#include <memory>
#include <variant>

#include "http/asset_service.hpp"
#include "http/output.hpp"
#include "http/read_buffer.hpp"
#include "http/reply.hpp"
#include "http/reply_encoder.hpp"
#include "http/request.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::http {

struct ReplyLoan;
/// The box a loan moves in: handing it over moves a pointer.
using LoanBox = std::unique_ptr<ReplyLoan>;

/// Gets back what it lent, with the outcome in it, on its own loop.
class ReplyReceiver {
 public:
  virtual void on_reply(LoanBox loan) = 0;

 protected:
  ~ReplyReceiver() = default;
};

/// Where a loan goes back to.
struct Lender {
  runtime::EventLoop* loop = nullptr;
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
/// Written as far as `result` says; what is left stays in the loan's output.
struct Written {
  WriteResult result = WriteResult::failed;
  Look look = Look::not_made;
};

using ReplyOutcome = std::variant<Unwritten, ClientGone, Written>;

/// What was read from a connection and what is queued for it, in one box
/// that the connection holds while it reads, answers or writes, and lends
/// whole, with its socket, to the job that finishes a reply off its thread.
/// While the box is lent, the connection has none of it: whoever holds the
/// box is the only one that can touch the socket. Between requests, with
/// nothing buffered, the connection gives its box back to its thread's shelf
/// (see take_box), with the storage of its buffers for the next connection
/// that takes it, so that an idle connection holds no box.
///
/// The request lent with it is made of views into `input`: the box pins the
/// bytes they point into. They stay valid wherever the box goes, because
/// the box moves as a whole (a pointer) and, while it is lent, nothing
/// consumes or reads into `input` (the job only reads the request).
struct ReplyLoan {
  Lender lender;
  runtime::UniqueFd socket;  ///< only while lent
  /// Received bytes not yet consumed: the head of a lent request among them.
  ReadBuffer input;
  /// Replies queued and not yet written; a reply the job writes follows them.
  Output output;

  // What a job is lent the box for (meaningful only while it is lent).
  Request request;  ///< views into `input`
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
  /// loop anyway: the box may go back without waking it.
  bool rests_after_reply = false;
  /// What became of the reply; set when the box goes back.
  ReplyOutcome outcome;

  /// The next box on its thread's shelf, while it is on one (see take_box).
  ReplyLoan* next_on_shelf = nullptr;
};

/// A box for a connection of this thread: one from the thread's shelf, or a new one.
LoanBox take_box();
/// Puts a connection's box, with nothing buffered and nothing lent in it, on
/// its thread's shelf (or frees it, when the shelf is full).
void shelve_box(LoanBox box) noexcept;

/// Finishes `reply` as the loan allows: the look, then the reply appended to
/// the output and written. Blocks on a file body: on the blocking pool.
ReplyOutcome finish_reply(Reply reply, ReplyLoan& loan);

/// Runs the loan's look-up and finishes its reply. Blocks: on the blocking pool.
ReplyOutcome answer_from_files(ReplyLoan& loan);

/// Writes more of the loan's output (the rest of a file body). Blocks: on the
/// blocking pool.
ReplyOutcome write_more(ReplyLoan& loan);

/// Sends `loan` back to its lender, on the lender's loop, with `outcome`.
void give_back(LoanBox loan, ReplyOutcome outcome) noexcept;

/// What a loan goes back with when the job that holds it is dropped unrun.
enum class IfDropped : std::uint8_t {
  internal_error,  ///< a 500, unwritten: the file system could not be reached
  write_failed,    ///< a failed write: the connection closes
};

/// A loan in a job: it goes back to its lender exactly once, with the job's
/// outcome, or, when the job is dropped unrun, with the outcome IfDropped
/// names.
class LoanInJob {
 public:
  LoanInJob(LoanBox loan, IfDropped if_dropped) noexcept
      : loan_(std::move(loan)), if_dropped_(if_dropped) {}
  LoanInJob(LoanInJob&& other) noexcept = default;
  LoanInJob& operator=(LoanInJob&&) = delete;
  ~LoanInJob();

  ReplyLoan& loan() noexcept { return *loan_; }

  /// Sends the loan back with `outcome` (see http::give_back).
  void give_back(ReplyOutcome outcome) noexcept {
    http::give_back(std::move(loan_), std::move(outcome));
  }

 private:
  LoanBox loan_;  // empty once given back
  IfDropped if_dropped_;
};

}  // namespace velmarin::http
