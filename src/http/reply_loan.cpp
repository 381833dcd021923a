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

/// Whether `outcome` leaves the lender nothing to do until the client's next
/// request: the reply written whole, with no input waiting, where the
/// lender said it then rests.
bool leaves_lender_at_rest(const ReplyOutcome& outcome, bool rests_after_reply) {
  const auto* written = std::get_if<Written>(&outcome);
  return rests_after_reply && written != nullptr && written->result == WriteResult::done &&
         written->look == Look::nothing_waiting;
}

/// Boxes a thread keeps for its connections' next requests, so that taking
/// one (with the storage of its buffers) allocates nothing: enough for every
/// connection a browser opens, and for a client that keeps 64 requests in
/// flight. Each holds about 7 KiB: the box, a read block, a little output.
constexpr std::size_t KEPT_BOXES = 64;

/// A thread's boxes, linked through ReplyLoan::next_on_shelf. Plain data, so
/// that reaching it costs no check on every take and shelve; ShelfEnd frees
/// what is on it when the thread ends.
struct Shelf {
  ReplyLoan* top = nullptr;
  std::size_t count = 0;
};
thread_local Shelf shelf;

struct ShelfEnd {
  ShelfEnd() = default;
  ShelfEnd(const ShelfEnd&) = delete;
  ShelfEnd& operator=(const ShelfEnd&) = delete;
  ~ShelfEnd() {
    while (ReplyLoan* box = shelf.top) {
      shelf.top = box->next_on_shelf;
      delete box;
    }
    shelf.count = 0;
  }
};

/// Makes sure the thread's shelf is emptied when the thread ends.
[[gnu::noinline]] void free_shelf_at_thread_end() noexcept {
  thread_local ShelfEnd end;
  (void)end;
}

}  // namespace

LoanBox take_box() {
  ReplyLoan* box = shelf.top;
  if (box == nullptr) return std::make_unique<ReplyLoan>();
  shelf.top = box->next_on_shelf;
  --shelf.count;
  return LoanBox(box);
}

void shelve_box(LoanBox box) noexcept {
  if (shelf.count >= KEPT_BOXES) return;
  if (shelf.count == 0) free_shelf_at_thread_end();
  // What a job was lent it for is spent once it is back (the look-up, the
  // reply) or is views, which the next loan replaces.
  ReplyLoan* kept = box.release();
  kept->next_on_shelf = shelf.top;
  shelf.top = kept;
  ++shelf.count;
}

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

ReplyOutcome answer_from_files(ReplyLoan& loan) {
  return finish_reply(std::move(loan.step).run(loan.request), loan);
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
  const bool unhurried = leaves_lender_at_rest(outcome, loan->rests_after_reply);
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
