#include "http/file_reply.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "http/close_rule.hpp"
#include "http/socket_io.hpp"
#include "http/thread_shelf.hpp"

namespace velmarin::http {

namespace {

/// Loan records a thread keeps for its connections' next file replies, with
/// the storage they hold (the request's field list, the step's path).
constexpr std::size_t KEPT_LOANS = 64;

using LoanShelf = ThreadShelf<ReplyLoan, KEPT_LOANS>;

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

/// Whether `outcome` leaves the lender nothing to do until the client's next
/// request: the reply written whole, with no input waiting, where the
/// lender said it then rests, or the socket closed after it.
bool leaves_lender_at_rest(const ReplyOutcome& outcome, bool rests_after_reply) {
  const auto* written = std::get_if<Written>(&outcome);
  return written != nullptr && written->result == WriteResult::done &&
         written->look == Look::nothing_waiting && (rests_after_reply || written->closed);
}

/// Closes the socket of a connection that ends after the reply just written
/// whole, where may_close() allows it with what the job has learnt: whether
/// input waits, and whether all it sent is acknowledged. Only a look made
/// just before the reply's one write still says whether input waits; after
/// turns, or in a job that went on with a body, the client may have sent
/// more since, and it looks again.
void close_if_nothing_can_destroy(ReplyLoan& loan, ReplyOutcome& outcome,
                                  bool look_is_fresh) noexcept {
  auto* written = std::get_if<Written>(&outcome);
  if (written == nullptr || written->result != WriteResult::done || loan.context.keep_alive) {
    return;
  }
  if (!look_is_fresh) {
    const std::optional<Look> seen = look_at(loan.socket.get());
    if (!seen) return;  // the client's end of stream: the connection sees it and closes
    written->look = *seen;
  }
  CloseFacts facts = loan.facts;
  if (written->look == Look::input_waiting) {
    facts.unread_input_may_follow = true;
  } else if (loan.look_first && facts.body_consumed) {
    // Looked with nothing of a next request buffered.
    facts.unread_input_may_follow = false;
  }
  facts.sent_unacknowledged = unacknowledged_bytes(loan.socket.get()).value_or(1) > 0;
  if (!may_close(facts)) return;
  loan.socket.reset();
  written->closed = true;
}

/// Whether a turn left more of the body to write and the socket room for it.
bool goes_on(const ReplyOutcome& outcome) {
  const auto* written = std::get_if<Written>(&outcome);
  return written != nullptr && written->result == WriteResult::more;
}

/// The rest of a body: the next turn of writing it. `look` is what the look
/// before the reply's first turn found, if it was made.
ReplyOutcome write_turn(ReplyLoan& loan, Look look) {
  return Written{write_output(loan.socket.get(), loan.buffers->output), look};
}

/// Sends `loan` back to its lender, on the lender's loop, with `outcome`.
void give_back(LoanBox loan, ReplyOutcome outcome) noexcept {
  runtime::EventLoop& loop = loan->lender.worker->loop();
  runtime::MissedEvents* const missed = loan->lender.missed;
  const bool unhurried = leaves_lender_at_rest(outcome, loan->rests_after_reply);
  loan->outcome = std::move(outcome);
  auto deliver = [loan = std::move(loan)]() mutable {
    ReplyReceiver* receiver = loan->lender.receiver;
    receiver->on_reply(std::move(loan));
  };
  try {
    if (unhurried && missed != nullptr) {
      loop.post_unhurried(std::move(deliver), *missed);
    } else {
      loop.post(std::move(deliver));
    }
  } catch (...) {
    // No memory to post it: the loan is lost, and its connection with it.
  }
}

/// The job of a loan, on the pool: it answers the request, or writes the
/// next turn of its body, and then either takes another turn behind the
/// lane's other jobs or gives the loan back. The loan goes back exactly once:
/// a job dropped unrun gives it back with a 500 for the request (the file
/// system could not be reached) or a failed write for the rest of a body.
class LoanJob {
 public:
  enum class Task : std::uint8_t { answer, continue_body };

  LoanJob(LoanBox loan, Task task) noexcept : loan_(std::move(loan)), task_(task) {}
  LoanJob(LoanJob&& other) noexcept = default;
  LoanJob& operator=(LoanJob&&) = delete;

  ~LoanJob() {
    if (!loan_) return;
    if (task_ == Task::answer) {
      Reply reply;
      reply.status = 500;
      give_back(std::move(loan_), Unwritten{std::move(reply)});
    } else {
      give_back(std::move(loan_), Written{WriteResult::failed, Look::not_made});
    }
  }

  void operator()() {
    ReplyOutcome outcome =
        task_ == Task::answer ? answer_in_place(*loan_) : write_turn(*loan_, look_);
    if (goes_on(outcome)) {
      // The next turn only writes; what the look found goes back at the end.
      look_ = std::get<Written>(outcome).look;
      task_ = Task::continue_body;
      runtime::Worker& worker = *loan_->lender.worker;
      worker.run_blocking_behind_others(std::move(*this));
      return;
    }
    // A reply that went out in its answer's one write was looked for just before.
    close_if_nothing_can_destroy(*loan_, outcome, task_ == Task::answer);
    give_back(std::move(loan_), std::move(outcome));
  }

 private:
  LoanBox loan_;  // empty once given back or moved on
  Task task_;
  Look look_ = Look::not_made;
};

}  // namespace

LoanBox take_loan() { return LoanShelf::take(); }

void shelve_loan(LoanBox loan) noexcept {
  // What the loan was made for is spent: the next loan sets it anew. Only a
  // reply handed back is let go of here, with what it holds.
  if (std::holds_alternative<Unwritten>(loan->outcome)) loan->outcome = ClientGone{};
  LoanShelf::put(std::move(loan));
}

void answer_from_files(LoanBox loan) {
  runtime::Worker& worker = *loan->lender.worker;
  // A job that never runs (no thread can be started, no memory for it)
  // sends the loan back with a 500, as for any failure of the file system.
  worker.run_blocking(LoanJob(std::move(loan), LoanJob::Task::answer));
}

void continue_file_body(LoanBox loan) {
  runtime::Worker& worker = *loan->lender.worker;
  worker.run_blocking(LoanJob(std::move(loan), LoanJob::Task::continue_body));
}

ReplyOutcome answer_in_place(ReplyLoan& loan) {
  return finish_reply(std::move(loan.step).run(loan.request), loan);
}

ReplyOutcome finish_reply(Reply reply, ReplyLoan& loan) {
  if (!loan.may_write) {
    ReplyOutcome unwritten(std::in_place_type<Unwritten>);
    std::get<Unwritten>(unwritten).reply = std::move(reply);
    return unwritten;
  }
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
  Output& output = loan.buffers->output;
  try {
    // A file the reply does not send closes here, with the reply.
    [[maybe_unused]] runtime::UniqueFd unsent = output.append_reply(reply, loan.context);
  } catch (...) {
    return Written{WriteResult::failed, look};  // no memory for the head
  }
  return Written{write_output(loan.socket.get(), output), look};
}

}  // namespace velmarin::http
