#pragma once

// A reply answered from the files, from the connection's dispatch to the
// written bytes. Every file-system call runs on the blocking pool; so that a
// file reply costs one trip there, its job also writes the reply, on the
// socket the connection lends it with its buffers (reply_loan.hpp):
//
// 1. The connection, on its loop, lends its socket and buffers with the
//    request and the look-up the route table gave (answer_from_files): the
//    job goes to its worker's lane with the round's other jobs.
// 2. The job, on the pool, runs the look-up, looks whether the client has
//    ended its stream, appends the reply to the output and writes a turn of
//    it (write_output: the head with the first of the body, or one write of
//    whole segments).
// 3. While the socket takes more, the rest of a file body goes on in turns,
//    each a job of its own queued behind every job of the lane: a request
//    that comes meanwhile, for a quick file, waits for one turn at the most,
//    and large bodies take turns with each other.
// 4. Once the reply is written, fails, or waits for room in the socket (or
//    goes back unwritten), the loan goes back to the connection's loop, which
//    takes its socket and buffers back (ReturnedLoan) and decides what follows:
//    the next request, a close, or continue_file_body when the socket has
//    room again.

#include "http/reply_loan.hpp"

namespace velmarin::http {

/// Hands `loan` (its request, step, context and flags set) to its lender's
/// worker, to be answered from the files and written on the pool; it comes
/// back to the lender's on_reply. On the lender's loop.
void answer_from_files(LoanBox loan);

/// Hands `loan` to its lender's worker to write the rest of a file body that
/// its output holds, once the socket has room again. On the lender's loop.
void continue_file_body(LoanBox loan);

/// A loan that has come back: its socket and buffers go back to the lender at
/// once, its outcome is read in place, and the record is kept for this
/// thread's next loan once this ends.
class ReturnedLoan {
 public:
  ReturnedLoan(LoanBox loan, runtime::UniqueFd& socket, BufferBox& buffers) noexcept
      : loan_(std::move(loan)) {
    socket = std::move(loan_->socket);
    buffers = std::move(loan_->buffers);
  }
  ~ReturnedLoan() { shelve_loan(std::move(loan_)); }
  ReturnedLoan(const ReturnedLoan&) = delete;
  ReturnedLoan& operator=(const ReturnedLoan&) = delete;

  /// What became of the reply.
  ReplyOutcome& outcome() noexcept { return loan_->outcome; }

 private:
  LoanBox loan_;
};

/// What the job of a file request does in place: the look-up, the look, the
/// reply appended and its first turn written. Blocks.
ReplyOutcome answer_in_place(ReplyLoan& loan);

/// Finishes `reply` as the loan allows: handed back unwritten, or the look,
/// then the reply appended to the output and its first turn written. Blocks
/// on a file body.
ReplyOutcome finish_reply(Reply reply, ReplyLoan& loan);

}  // namespace velmarin::http
