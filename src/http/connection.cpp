// One connection as a state machine. Its phases, and every change of phase, are TRANSITIONS
// below: enter() checks each change against it, one row an event. Its marked rows are where the
// connection does more than the plain lifecycle (a request, its reply, then keep-alive or a close,
// and a failure closing at once), each with its reason.
//
// Each phase holds only the state it needs. The connection is driven by its worker's event loop,
// where its socket is registered once, edge-triggered, for both directions; Readiness remembers
// the edges, so no read is made that the last one already answered and no system call is spent
// on waiting. While it waits between requests a connection holds no read buffer and no output:
// its buffers go back to its thread's shelf, with their storage, for the next connection that
// has input.
//
// Whether the connection outlives an exchange, and when a connection that ends may close its
// socket, is decided in one place: the facts sit in CloseFacts, after_reply() and may_close()
// read them, end_exchange() and close() follow them.
//
// A request for a file is answered on the blocking pool, where the look-up in the files may
// block: the connection lends the job its socket and its buffers, and the job looks the file up
// and writes the reply (file_reply.hpp has the steps). Until the loan comes back the connection
// holds none of it. A file body that the socket does not take at once is written by further jobs
// whenever the socket has room again, while the connection stays Busy.

#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "http/chunked_decoder.hpp"
#include "http/close_rule.hpp"
#include "http/file_reply.hpp"
#include "http/head_parser.hpp"
#include "http/limits.hpp"
#include "http/output.hpp"
#include "http/read_buffer.hpp"
#include "http/readiness.hpp"
#include "http/reply_loan.hpp"
#include "http/socket_io.hpp"

namespace velmarin::http {

namespace {

using runtime::EventLoop;
using runtime::UniqueFd;
using runtime::Worker;

/// Requests answered from already-buffered bytes before the connection lets
/// the other connections of its thread run.
constexpr int REQUESTS_BEFORE_YIELD = 16;

/// Replies to pipelined requests are gathered up to this size and written
/// together: one write instead of many small ones that Nagle's algorithm
/// would hold back until the client acknowledges.
constexpr std::size_t PIPELINED_OUTPUT_BYTES = 64 * 1024;

/// A connection that ends while the client may still send reads what comes
/// away, so that the kernel does not answer unread input with a reset that
/// could destroy the reply in flight (may_close): for this long at least, or
/// until the client ends its stream. It reads this many bytes at the most;
/// beyond them it only waits.
constexpr std::chrono::milliseconds CLOSE_DRAIN_TIMEOUT{1000};
constexpr std::size_t CLOSE_DRAIN_LIMIT_BYTES = 256 * 1024;
constexpr std::size_t CLOSE_DRAIN_READ_BYTES = 4096;
/// Once the drain's time is over, how soon it asks again whether all that was
/// sent has been acknowledged (a slow reader's reply may still be on its way),
/// and how long it waits between two asks at the most: each wait is twice the
/// last, so that a client that stops reading costs a wake-up a second.
constexpr std::chrono::milliseconds CLOSE_ACKNOWLEDGEMENT_CHECK{20};
constexpr std::chrono::milliseconds CLOSE_ACKNOWLEDGEMENT_CHECK_MOST{1000};

/// Closes a file on the blocking pool, as every file-system call is made.
void close_on_pool(Worker& worker, UniqueFd file) noexcept {
  if (!file.is_open()) return;
  try {
    worker.run_blocking([file = std::move(file)] {});
  } catch (...) {
    // No memory to hand it over: the job, and with it the file, is gone already.
  }
}

// The phases, each with the state that only it needs.

/// Comparing the first bytes with the HTTP/2 preface.
struct Sniffing {};

/// Reading and parsing the next request head.
struct Idle {
  HeadScan scan;  // how far the parse of the buffered head got
};

/// One request in flight: its route, its reply.
struct Busy {
  BodyFraming framing;
  /// Buffered bytes the head takes; consumed once the reply is composed,
  /// since the request's views point into them until then.
  std::size_t head_size = 0;
  bool head_request = false;
  bool read_ahead_done = false;  // the one read allowed while a request is in flight
  /// A job holds the socket, the read buffer and the output; what was known
  /// of the socket's readiness when they were lent.
  std::optional<Readiness::Lent> lent;
};

/// Writing what is queued, then ending the connection.
struct Closing {
  /// The sending direction is ended; input is read away until may_close().
  bool shut_down = false;
  std::size_t drained = 0;
  /// The wait before the next ask for the acknowledgement, once drained a while.
  std::chrono::milliseconds next_check = CLOSE_ACKNOWLEDGEMENT_CHECK;
};

/// Done: the connection is deleted (once no job holds what it lent).
struct Closed {};

using Phase = std::variant<Sniffing, Idle, Busy, Closing, Closed>;

/// The phases by name, in the order of Phase; `any` stands for every one.
enum class PhaseId : std::uint8_t { sniffing, idle, busy, closing, closed, any };

/// The name of phase `P`.
template <typename P, std::size_t I = 0>
constexpr PhaseId phase_id() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Phase>, P>) {
    return static_cast<PhaseId>(I);
  } else {
    return phase_id<P, I + 1>();
  }
}

/// What makes a connection change phase; one row of TRANSITIONS each.
enum class Event : std::uint8_t {
  preface,
  not_preface,
  head_complete,
  head_error,
  preface_alone,
  preface_after_replies,
  ended_in_head,
  ended_between_heads,
  write_failed_between_requests,
  reply_kept_alive,
  reply_then_close,
  half_closed_before_reply,
  half_closed_during_body,
  exchange_failed,
  closed_with_reply,
  closed,
  no_memory,
};

struct Transition {
  Event event;
  PhaseId from;
  PhaseId to;
};

// The marked rows, and why they are so:
//  [1] A preface after pipelined requests: their replies are owed, and leave before the close
//      (closing at once, as for a preface alone, would drop them).
//  [2] Replies gathered for pipelined requests are written while Idle; a failed write closes
//      there, as it does in Busy.
//  [3] A half-close before the reply: this request gets no reply, but replies composed for
//      earlier pipelined requests still leave before the close.
//  [4] The socket is closed only once no reset can destroy the reply (may_close): while the
//      client may still send and what was sent is not all acknowledged, the sending direction
//      is shut down first and input is read away meanwhile (CLOSE_DRAIN_*); otherwise the
//      close alone sends the same end of stream as a shutdown would.
//  [5] No memory for what a phase must do ends only this connection.
//  [6] A connection that ends after a file reply, which nothing can destroy once it is written
//      (may_close with what the job learnt), is closed by the job that wrote it, as [4] would:
//      the loop need not wake for it.
// clang-format off
constexpr std::array TRANSITIONS{
    //         event                                 from               to                    sent
    Transition{Event::preface,                       PhaseId::sniffing, PhaseId::closed},   // nothing
    Transition{Event::not_preface,                   PhaseId::sniffing, PhaseId::idle},     // nothing; bytes stay buffered (or end of stream)
    Transition{Event::head_complete,                 PhaseId::idle,     PhaseId::busy},     // nothing yet
    Transition{Event::head_error,                    PhaseId::idle,     PhaseId::closing},  // the automatic reply
    Transition{Event::preface_alone,                 PhaseId::idle,     PhaseId::closed},   // nothing
    Transition{Event::preface_after_replies,         PhaseId::idle,     PhaseId::closing},  // [1] the owed replies
    Transition{Event::ended_in_head,                 PhaseId::idle,     PhaseId::closed},   // end of stream or read failure, part of a head buffered
    Transition{Event::ended_between_heads,           PhaseId::idle,     PhaseId::closing},  // the same, only empty lines buffered: nothing
    Transition{Event::write_failed_between_requests, PhaseId::idle,     PhaseId::closed},   // [2]
    Transition{Event::reply_kept_alive,              PhaseId::busy,     PhaseId::idle},     // the reply (after_reply: keep-alive)
    Transition{Event::reply_then_close,              PhaseId::busy,     PhaseId::closing},  // the reply (after_reply: close)
    Transition{Event::half_closed_before_reply,      PhaseId::busy,     PhaseId::closing},  // [3] earlier replies only
    Transition{Event::half_closed_during_body,       PhaseId::busy,     PhaseId::closed},   // what was written
    Transition{Event::exchange_failed,               PhaseId::busy,     PhaseId::closed},   // what was written: read or write failure, a file that failed or ended short
    Transition{Event::closed_with_reply,             PhaseId::busy,     PhaseId::closed},   // [6] the reply, and the close the file reply's job made
    Transition{Event::closed,                        PhaseId::closing,  PhaseId::closed},   // [4] output written; close, or shutdown, drain, close
    Transition{Event::no_memory,                     PhaseId::any,      PhaseId::closed},   // [5]
};
// clang-format on

constexpr bool rows_follow_the_events() {
  for (std::size_t i = 0; i < TRANSITIONS.size(); ++i) {
    if (static_cast<std::size_t>(TRANSITIONS[i].event) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_events(), "one row of TRANSITIONS per Event, in order");

/// How an exchange ended.
enum class ExchangeEnd : std::uint8_t {
  complete,             ///< the whole reply is written or queued
  client_gone,          ///< the client ended its stream before the reply
  client_gone_in_body,  ///< ... while a file body was being sent
  failed,               ///< the socket or the body failed, or the body ended before its length
};

/// What a look at the socket without waiting found.
enum class Peek : std::uint8_t { nothing, data, end };

/// What a step did: went on, or left the connection waiting.
enum class Step : std::uint8_t { go_on, waiting };

class Connection final : public runtime::EventHandler, public ReplyReceiver {
 public:
  Connection(Worker& worker, UniqueFd socket, std::shared_ptr<const RouteTable> routes)
      : worker_(worker),
        loop_(worker.loop()),
        routes_(std::move(routes)),
        socket_(std::move(socket)) {}
  ~Connection() override {
    if (buffers_) give_up_buffers();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs the connection until it has to wait; deletes it once it is closed.
  void advance() noexcept;

  void on_ready(std::uint32_t events) override;
  void on_timer() override;
  void on_reply(LoanBox loan) override;

 private:
  int fd() const noexcept { return socket_.get(); }
  // What is read from and queued for the socket: in the buffers, which the
  // connection holds while it reads, answers or writes (see take_buffers).
  ReadBuffer& input() noexcept { return buffers_->input; }
  Output& output() noexcept { return buffers_->output; }
  /// Whether nothing is buffered either way (or there are no buffers).
  bool nothing_buffered() const noexcept {
    return !buffers_ || (buffers_->input.empty() && buffers_->output.empty());
  }
  /// Takes buffers from the thread's shelf unless it holds some.
  void take_buffers() {
    if (!buffers_) buffers_ = http::take_buffers();
  }
  /// Puts the buffers back on the thread's shelf, emptied but with their
  /// storage: between requests while nothing is buffered, and when the
  /// connection ends.
  void give_up_buffers() noexcept;
  PhaseId phase() const noexcept { return static_cast<PhaseId>(phase_.index()); }
  template <typename P>
  P& in() noexcept {
    return std::get<P>(phase_);
  }
  /// Whether a job holds what the connection lent.
  bool lent() const noexcept {
    const auto* busy = std::get_if<Busy>(&phase_);
    return busy != nullptr && busy->lent.has_value();
  }
  /// Whether the connection waits for something other than its socket: a
  /// job holds what it lent, or it lets the others of its thread run.
  bool away() const noexcept;

  /// The one change of phase, checked against TRANSITIONS.
  template <typename P>
  void enter(Event event, P next) {
    [[maybe_unused]] const Transition& row = TRANSITIONS[static_cast<std::size_t>(event)];
    assert((row.from == PhaseId::any || row.from == phase()) && row.to == phase_id<P>());
    phase_ = std::move(next);
  }

  // Sniffing.
  Step sniff();

  // Idle: its jobs, in order.
  Step read_head();
  Step hold_back_for_output();
  Step yield_to_others();
  Step refuse_head(HeadError error);
  Step read_more_head();

  // Busy.
  Step start_exchange(ParsedHead& head);
  Step lend_for_files(Request request, FileStep step);
  /// A loan of the socket and the buffers, as far as every loan is the same.
  LoanBox lend(Busy& busy);
  Step reply_ready(Reply& reply);
  Step write_reply(Reply& reply);
  Step send_file_body();
  Step after_job_wrote(WriteResult result);
  /// The one end of every exchange: keep-alive or close, as after_reply() says.
  Step end_exchange(ExchangeEnd end);
  ReplyContext context(const Busy& busy) const noexcept {
    return {busy.head_request, peer_version_, after_reply(facts_) == AfterReply::keep_alive};
  }

  // Closing.
  Step close();
  Step drain_input();
  /// Whether the socket may be closed now, as may_close() says for what the
  /// connection and its socket know at this moment.
  bool may_close_now() noexcept;

  // Output and input.
  /// Writes what is queued: nothing when all of it is written, otherwise
  /// the step to take, waiting for the socket or (after `on_failure`) going
  /// on closed.
  std::optional<Step> write_queued(Event on_failure);
  Step wait_for_socket() noexcept;
  bool discard_body(Busy& busy);
  Peek look_without_waiting(Busy& busy);

  Worker& worker_;
  EventLoop& loop_;
  std::shared_ptr<const RouteTable> routes_;
  /// The socket; empty while lent.
  UniqueFd socket_;
  /// The bytes read and the replies queued; none while lent, and none
  /// between requests while nothing is buffered.
  BufferBox buffers_;
  /// Whether events came while a job held what the connection lent.
  runtime::MissedEvents missed_while_lent_;
  Readiness readiness_;
  HttpVersion peer_version_ = HttpVersion::http_1_1;
  /// What decides the connection's end; the request's part is set anew by
  /// each request head.
  CloseFacts facts_;
  std::uint8_t answered_from_buffer_ = 0;
  bool read_since_request_ = false;
  /// In Idle: the connection has let the others of its thread run, and
  /// resumes when a function it posted runs.
  bool yielding_ = false;
  Phase phase_;
};

bool Connection::away() const noexcept {
  if (phase() == PhaseId::idle) return yielding_;
  return lent();
}

void Connection::advance() noexcept {
  try {
    for (;;) {
      Step step = Step::go_on;
      switch (phase()) {
        case PhaseId::sniffing:
          step = sniff();
          break;
        case PhaseId::idle:
          step = read_head();
          break;
        case PhaseId::busy:
          // Only a file body on its way resumes here, when the socket has
          // room again; whatever else brings the reply resumes it itself.
          if (away()) return;
          step = send_file_body();
          break;
        case PhaseId::closing:
          step = close();
          break;
        case PhaseId::closed:
        case PhaseId::any:
          loop_.destroy(this);
          return;
      }
      if (step == Step::waiting) return;
    }
  } catch (...) {
    // No memory: this connection ends, nothing is reported. Nothing that
    // can fail runs while a job holds what the connection lent.
    enter(Event::no_memory, Closed{});
    loop_.destroy(this);
  }
}

void Connection::on_ready(std::uint32_t events) {
  readiness_.on_events(events);
  if (!away()) {
    advance();
  } else if (lent()) {
    // What the job brings back is needed now: it must not wait for another event.
    loop_.note_missed_event(missed_while_lent_);
  }
}

void Connection::on_timer() {
  // The drain before a close has run its time; from now on the close waits
  // only for what was sent to be acknowledged.
  if (phase() != PhaseId::closing) return;
  facts_.drained_a_while = true;
  if (!may_close_now()) {
    Closing& closing = in<Closing>();
    loop_.set_timer(this, closing.next_check);
    closing.next_check = std::min(2 * closing.next_check, CLOSE_ACKNOWLEDGEMENT_CHECK_MOST);
    return;
  }
  enter(Event::closed, Closed{});
  advance();
}

void Connection::give_up_buffers() noexcept {
  // The connection may end with output left: a file body's file is closed
  // where files are.
  if (!output().empty()) close_on_pool(worker_, output().take_file());
  shelve_buffers(std::move(buffers_));
}

Step Connection::wait_for_socket() noexcept {
  const PhaseId now = phase();
  // Between requests, with nothing buffered, nothing is kept but this object.
  if ((now == PhaseId::idle || now == PhaseId::sniffing) && buffers_ && nothing_buffered()) {
    give_up_buffers();
  }
  return Step::waiting;
}

// --- Sniffing ---------------------------------------------------------------

Step Connection::sniff() {
  // Bytes are compared as they arrive; a differing byte or the end of the
  // stream means HTTP/1, and whatever was read stays buffered for the parser.
  take_buffers();
  while (input().size() < HTTP2_PREFACE.size()) {
    if (!readiness_.readable()) return wait_for_socket();
    const std::span<char> space = input().prepare(ReadBuffer::BLOCK_BYTES, MAX_HEAD_BYTES);
    const SocketResult read = read_socket(fd(), space);
    if (read.state == SocketResult::State::would_block) {
      readiness_.found_empty();
      continue;
    }
    if (read.state != SocketResult::State::done) {
      facts_.client_ended = true;
      enter(Event::not_preface, Idle{});
      return Step::go_on;
    }
    readiness_.after_read(read.bytes, space.size());
    input().commit(read.bytes);
    read_since_request_ = true;
    const std::string_view got = input().data().substr(0, HTTP2_PREFACE.size());
    if (!HTTP2_PREFACE.starts_with(got)) {
      enter(Event::not_preface, Idle{});
      return Step::go_on;
    }
  }
  if (input().data().starts_with(HTTP2_PREFACE)) {
    enter(Event::preface, Closed{});
  } else {
    enter(Event::not_preface, Idle{});
  }
  return Step::go_on;
}

// --- Idle -------------------------------------------------------------------

Step Connection::read_head() {
  take_buffers();
  if (hold_back_for_output() == Step::waiting) return Step::waiting;
  if (phase() != PhaseId::idle) return Step::go_on;

  HeadParse parse = parse_request_head(input().data(), in<Idle>().scan);
  switch (parse.status) {
    case HeadParse::Status::complete:
      if (yield_to_others() == Step::waiting) return Step::waiting;
      return start_exchange(parse.head);
    case HeadParse::Status::error:
      return refuse_head(parse.error);
    case HeadParse::Status::incomplete:
      break;
  }
  return read_more_head();
}

Step Connection::hold_back_for_output() {
  // Replies gathered for pipelined requests wait for more only while the
  // socket takes output and they are few; otherwise they go first.
  if (output().empty()) return Step::go_on;
  if (readiness_.writable() && output().size() < PIPELINED_OUTPUT_BYTES) return Step::go_on;
  return write_queued(Event::write_failed_between_requests).value_or(Step::go_on);
}

Step Connection::yield_to_others() {
  // A client that keeps the buffer full with pipelined requests must not
  // starve the other connections of this thread.
  answered_from_buffer_ = read_since_request_ ? 0 : answered_from_buffer_ + 1;
  read_since_request_ = false;
  if (answered_from_buffer_ < REQUESTS_BEFORE_YIELD) return Step::go_on;
  answered_from_buffer_ = 0;
  read_since_request_ = true;  // this request is counted already
  yielding_ = true;
  loop_.post([this] {
    yielding_ = false;
    advance();
  });
  return Step::waiting;
}

Step Connection::refuse_head(HeadError error) {
  // No request follows a refused head; what the client sent after it is
  // unread.
  facts_.cannot_continue = true;
  if (input().data().starts_with(HTTP2_PREFACE)) {
    // Nothing for the preface, but replies owed to earlier requests leave first.
    if (output().empty()) {
      enter(Event::preface_alone, Closed{});
    } else {
      enter(Event::preface_after_replies, Closing{});
    }
    return Step::go_on;
  }
  output().append_automatic_reply(error, peer_version_);
  enter(Event::head_error, Closing{});
  return Step::go_on;
}

Step Connection::read_more_head() {
  // Replies gathered so far leave before waiting for more input.
  if (const auto step = write_queued(Event::write_failed_between_requests)) return *step;
  if (facts_.client_ended) {
    // Between requests the end of the stream is a quiet close.
    if (holds_only_empty_lines(input().data())) {
      enter(Event::ended_between_heads, Closing{});
    } else {
      enter(Event::ended_in_head, Closed{});
    }
    return Step::go_on;
  }
  // Only after an edge: a read that the last one already answered is not made.
  if (!readiness_.readable()) return wait_for_socket();
  const std::span<char> space = input().prepare(ReadBuffer::BLOCK_BYTES, MAX_HEAD_BYTES);
  const SocketResult read = read_socket(fd(), space);
  switch (read.state) {
    case SocketResult::State::done:
      readiness_.after_read(read.bytes, space.size());
      input().commit(read.bytes);
      read_since_request_ = true;
      break;
    case SocketResult::State::would_block:
      readiness_.found_empty();
      return wait_for_socket();
    case SocketResult::State::end:
    case SocketResult::State::failed:
      facts_.client_ended = true;
      break;
  }
  return Step::go_on;
}

// --- Busy -------------------------------------------------------------------

Step Connection::start_exchange(ParsedHead& head) {
  peer_version_ = head.request.version;
  facts_.asked_to_close = !head.keep_alive;
  facts_.cannot_continue = head.close_after_reply;
  facts_.body_consumed = head.framing.kind == BodyFraming::Kind::none;
  facts_.unread_input_may_follow = true;
  Busy busy;
  busy.framing = head.framing;
  busy.head_size = head.consumed;
  busy.head_request = head.request.method == "HEAD";
  enter(Event::head_complete, busy);

  Answer answer = routes_->dispatch(head.request);
  if (auto* step = std::get_if<FileStep>(&answer)) {
    return lend_for_files(std::move(head.request), std::move(*step));
  }
  input().consume(head.consumed);
  in<Busy>().head_size = 0;
  return reply_ready(std::get<Reply>(answer));
}

Step Connection::lend_for_files(Request request, FileStep step) {
  Busy& busy = in<Busy>();
  LoanBox loan = lend(busy);
  // The job writes the reply itself unless a request body is to be
  // discarded first or the client is known to have gone: then it hands the
  // reply back unwritten.
  loan->may_write = busy.framing.kind == BodyFraming::Kind::none && !facts_.client_ended;
  loan->look_first = loan->buffers->input.size() == busy.head_size;
  loan->request = std::move(request);
  loan->step = std::move(step);
  try {
    answer_from_files(std::move(loan));
  } catch (...) {
    // No memory for the job: the loan has gone back with a 500 already.
  }
  return Step::waiting;
}

LoanBox Connection::lend(Busy& busy) {
  LoanBox loan = take_loan();
  EventLoop::forget_missed_events(missed_while_lent_);
  loan->lender = {&worker_, this, &missed_while_lent_};
  loan->context = context(busy);
  loan->rests_after_reply = loan->context.keep_alive;
  loan->facts = facts_;
  loan->socket = std::move(socket_);
  loan->buffers = std::move(buffers_);
  busy.lent = readiness_.lend();
  return loan;
}

void Connection::on_reply(LoanBox loan) {
  ReturnedLoan returned(std::move(loan), socket_, buffers_);
  ReplyOutcome& outcome = returned.outcome();
  Busy& busy = in<Busy>();
  const Readiness::Lent lent = *busy.lent;
  busy.lent.reset();
  // The request's views are done with: its head can go.
  input().consume(busy.head_size);
  busy.head_size = 0;
  try {
    if (auto* unwritten = std::get_if<Unwritten>(&outcome)) {
      readiness_.returned(lent, false, false);
      reply_ready(unwritten->reply);
    } else if (std::holds_alternative<ClientGone>(outcome)) {
      // The look before replying found the end of the stream.
      facts_.client_ended = true;
      end_exchange(ExchangeEnd::client_gone);
    } else {
      const Written& written = std::get<Written>(outcome);
      if (written.closed) {
        enter(Event::closed_with_reply, Closed{});
        advance();
        return;
      }
      readiness_.returned(lent, written.look == Look::nothing_waiting,
                          written.result == WriteResult::socket_full);
      // The job wrote only for a request without a body: nothing beyond it
      // was buffered, and its look found nothing waiting.
      if (input().empty() && written.look == Look::nothing_waiting) {
        facts_.unread_input_may_follow = false;
      }
      after_job_wrote(written.result);
    }
  } catch (...) {
    enter(Event::no_memory, Closed{});
  }
  advance();
}

Step Connection::reply_ready(Reply& reply) {
  Busy& busy = in<Busy>();
  // The route table has let go of the request. No endpoint reads a body, so
  // it is discarded here: if one more piece does not complete it, the
  // connection closes after the reply instead of reading on.
  facts_.body_consumed = discard_body(busy);

  // A client that has ended its stream before the reply is written does not
  // get it; replies to earlier requests still leave.
  if (input().empty()) look_without_waiting(busy);
  if (facts_.client_ended) {
    if (FileRegion* region = reply.body.file_region()) {
      close_on_pool(worker_, std::move(region->file));
    }
    return end_exchange(ExchangeEnd::client_gone);
  }
  if (facts_.body_consumed && input().empty()) facts_.unread_input_may_follow = false;
  return write_reply(reply);
}

Step Connection::write_reply(Reply& reply) {
  const ReplyContext reply_context = context(in<Busy>());
  // A file that the reply does not send (HEAD, 304) is closed where files are.
  close_on_pool(worker_, output().append_reply(reply, reply_context));
  if (output().has_file_bytes()) return send_file_body();

  // While the next pipelined request is already buffered, a small reply
  // waits to leave together with the following ones.
  if (!input().empty() && reply_context.keep_alive && output().size() < PIPELINED_OUTPUT_BYTES) {
    return end_exchange(ExchangeEnd::complete);
  }
  // A text body goes out with the head in one write; what the socket does
  // not take is written before anything else happens on the connection.
  switch (write_output(fd(), output())) {
    case WriteResult::socket_full:
      readiness_.found_full();
      [[fallthrough]];
    case WriteResult::done:
    case WriteResult::more:
      return end_exchange(ExchangeEnd::complete);
    case WriteResult::cut_short:
    case WriteResult::failed:
      break;
  }
  return end_exchange(ExchangeEnd::failed);
}

Step Connection::send_file_body() {
  Busy& busy = in<Busy>();
  // A client that has half-closed while a long body is sent loses the rest.
  if (input().empty() && look_without_waiting(busy) == Peek::end) {
    return end_exchange(ExchangeEnd::client_gone_in_body);
  }
  if (!readiness_.writable()) return Step::waiting;
  // Writing the body reads the file: it happens on the blocking pool.
  LoanBox loan = lend(busy);
  loan->may_write = true;
  loan->look_first = false;
  try {
    continue_file_body(std::move(loan));
  } catch (...) {
    // No memory for the job: the loan has gone back with a failure already.
  }
  return Step::waiting;
}

Step Connection::after_job_wrote(WriteResult result) {
  switch (result) {
    case WriteResult::done:
      return end_exchange(ExchangeEnd::complete);
    case WriteResult::cut_short:
      // The file ended before its declared length: the connection closes
      // after the bytes already sent.
    case WriteResult::failed:
      return end_exchange(ExchangeEnd::failed);
    case WriteResult::socket_full:
    case WriteResult::more:
      break;
  }
  // Only bytes of a head or a text left: queued output, written before
  // anything else happens on the connection.
  if (!output().has_file_bytes()) return end_exchange(ExchangeEnd::complete);
  return Step::go_on;  // still Busy: the rest goes when the socket has room
}

Step Connection::end_exchange(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::complete:
      if (after_reply(facts_) == AfterReply::keep_alive) {
        enter(Event::reply_kept_alive, Idle{});
      } else {
        enter(Event::reply_then_close, Closing{});
      }
      break;
    case ExchangeEnd::client_gone:
      enter(Event::half_closed_before_reply, Closing{});
      break;
    case ExchangeEnd::client_gone_in_body:
      enter(Event::half_closed_during_body, Closed{});
      break;
    case ExchangeEnd::failed:
      enter(Event::exchange_failed, Closed{});
      break;
  }
  return Step::go_on;
}

bool Connection::discard_body(Busy& busy) {
  switch (busy.framing.kind) {
    case BodyFraming::Kind::none:
      return true;
    case BodyFraming::Kind::length: {
      if (busy.framing.length == 0) return true;
      if (input().empty() && look_without_waiting(busy) != Peek::data) return false;
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(busy.framing.length, input().size()));
      input().consume(n);
      return n == busy.framing.length;
    }
    case BodyFraming::Kind::chunked: {
      if (input().empty() && look_without_waiting(busy) != Peek::data) return false;
      ChunkedDecoder decoder;
      input().consume(decoder.feed(input().data()));
      return decoder.status() == ChunkedDecoder::Status::done;
    }
  }
  return false;
}

Peek Connection::look_without_waiting(Busy& busy) {
  // This read is made whatever the readiness says: an end of stream that
  // lands just after the last edge must still be seen before replying.
  if (facts_.client_ended) return Peek::end;
  if (busy.read_ahead_done) return Peek::nothing;
  const std::span<char> space =
      input().prepare(ReadBuffer::BLOCK_BYTES, ReadBuffer::BLOCK_BYTES + input().size());
  const SocketResult read = read_socket(fd(), space);
  switch (read.state) {
    case SocketResult::State::done:
      readiness_.after_read(read.bytes, space.size());
      input().commit(read.bytes);
      busy.read_ahead_done = true;
      return Peek::data;
    case SocketResult::State::would_block:
      readiness_.found_empty();
      return Peek::nothing;
    case SocketResult::State::end:
    case SocketResult::State::failed:
      facts_.client_ended = true;
      return Peek::end;
  }
  return Peek::nothing;
}

// --- Closing ----------------------------------------------------------------

Step Connection::close() {
  Closing& closing = in<Closing>();
  if (!closing.shut_down) {
    if (const auto step = write_queued(Event::closed)) return *step;
    if (may_close_now() || ::shutdown(fd(), SHUT_WR) != 0) {
      enter(Event::closed, Closed{});
      return Step::go_on;
    }
    closing.shut_down = true;
    loop_.set_timer(this, CLOSE_DRAIN_TIMEOUT);
  }
  return drain_input();
}

Step Connection::drain_input() {
  Closing& closing = in<Closing>();
  std::array<char, CLOSE_DRAIN_READ_BYTES> scratch;
  while (closing.drained < CLOSE_DRAIN_LIMIT_BYTES && readiness_.readable()) {
    const SocketResult read = read_socket(fd(), scratch);
    if (read.state == SocketResult::State::would_block) {
      readiness_.found_empty();
    } else if (read.state == SocketResult::State::done) {
      readiness_.after_read(read.bytes, scratch.size());
      closing.drained += read.bytes;
    } else {
      facts_.client_ended = true;  // its end of stream, or a failed read: nothing more comes
      break;
    }
  }
  if (may_close_now()) {
    enter(Event::closed, Closed{});
    return Step::go_on;
  }
  return Step::waiting;  // for input, or the timer
}

bool Connection::may_close_now() noexcept {
  // Input that came after the last look may be unread.
  if (readiness_.readable()) facts_.unread_input_may_follow = true;
  if (!facts_.client_ended) {
    // Where the socket cannot tell, what was sent counts as acknowledged
    // once the drain has run its time.
    const std::optional<std::size_t> unacknowledged = unacknowledged_bytes(fd());
    facts_.sent_unacknowledged = unacknowledged ? *unacknowledged > 0 : !facts_.drained_a_while;
  }
  return may_close(facts_);
}

// --- Output -----------------------------------------------------------------

std::optional<Step> Connection::write_queued(Event on_failure) {
  // Queued output holds text only: file bodies are written from the pool.
  while (buffers_ && !output().empty()) {
    if (!readiness_.writable()) return wait_for_socket();
    switch (write_output(fd(), output())) {
      case WriteResult::done:
      case WriteResult::more:
        break;
      case WriteResult::socket_full:
        readiness_.found_full();
        break;
      case WriteResult::cut_short:
      case WriteResult::failed:
        enter(on_failure, Closed{});
        return Step::go_on;
    }
  }
  return std::nullopt;
}

}  // namespace

void handle_connection(Worker& worker, UniqueFd socket, std::shared_ptr<const RouteTable> routes) {
  EventLoop& loop = worker.loop();
  const int fd = socket.get();
  auto* connection = new Connection(worker, std::move(socket), std::move(routes));
  loop.adopt(connection);
  if (!loop.watch(fd, connection)) {
    loop.destroy(connection);
    return;
  }
  connection->advance();
}

}  // namespace velmarin::http
