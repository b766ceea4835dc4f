/*
 * Starts one thread per log path and one listener per syslog endpoint, each working from its own
 * copy of the shared hand-off rules. Where input states are kept, each input's InputState is put
 * ahead of its metrics observer: it counts the line, then passes it on. When a publisher is given,
 * the per-line callback is wrapped so that each line is also published. Unless publishing only,
 * the line is stored as well. All syslog listeners are opened before any of them starts, so an
 * open that fails returns its error with none started.
 */
#include "ingest/inputs.h"

#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>

#include "ingest/follower.h"
#include "ingest/stdin_reader.h"

namespace stormtap {

std::vector<std::jthread> StartFollowers(
    std::stop_token stop, const std::vector<std::string>& paths,
    const FollowSettings& settings, Store& store,
    std::atomic<uint64_t>& unparsed_lines, const HandoffRules& rules,
    const ObserversFor& observers_for, InputStates* states,
    const PublishSettings& publish) {
  std::vector<std::jthread> followers;
  followers.reserve(paths.size());
  bool reading_stdin = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // Standard input listed more than once is read only once; later entries are skipped.
    if (path == kStdinLog) {
      if (reading_stdin) continue;
      reading_stdin = true;
    }
    const InputObservers observers =
        observers_for ? observers_for(path) : InputObservers{};
    // The rules are copied per input, so the observer, format and source set here stay with this
    // input alone.
    HandoffRules own = rules;
    own.observer = observers.lines;
    // Formats line up with the paths by position; a missing or null entry keeps the format from
    // the rules.
    if (i < settings.formats.size() && settings.formats[i] != nullptr)
      own.format = settings.formats[i];
    // A file gets a named format hint and queued storage, while standard input adds its records on
    // its own thread and gets no hint.
    if (path != kStdinLog) {
      own.source = path;
      own.queued = true;
    }
    InputState* state = nullptr;
    if (states != nullptr) {
      // Standard input counts as following from the start; a file waits until Tail has opened it.
      state = &states->Add(
          path == kStdinLog ? InputKind::kStdin : InputKind::kFile, path,
          path == kStdinLog ? InputPhase::kFollowing : InputPhase::kWaiting);
      state->set_next(own.observer);
      own.observer = state;
    }
    Handoff handoff = MakeHandoff(store, unparsed_lines, own);
    // Published lines: the publisher is told where each was read. A file's
    // lines go out in messages of many, cut at the end of each read pass;
    // standard input's go out one by one.
    auto position = std::make_shared<LinePosition>();
    if (publish.publisher_for) {
      std::shared_ptr<InputPublisher> publisher =
          publish.publisher_for(path, path != kStdinLog, state);
      if (publisher != nullptr) {
        // When publishing only, local is empty and the line is not stored.
        LineFunc local = publish.only ? LineFunc() : handoff.on_line;
        // Published only, a line is still counted as the input's.
        InputState* counted = publish.only ? state : nullptr;
        const bool one_by_one = path == kStdinLog;
        handoff.on_line = [publisher, position, counted, one_by_one,
                           local = std::move(local)](std::string_view line) {
          // A blank line is neither stored nor counted; it is published only when the position
          // holds a non-negative offset.
          if (line.empty()) {
            // A file's blank line goes along, so that its message holds the
            // file's bytes without a gap (readers pass over it).
            if (position->offset >= 0) publisher->Publish(line, {}, *position);
            return;
          }
          if (local) local(line);
          if (counted != nullptr) counted->Passed();
          publisher->Publish(line, {}, *position);
          // Standard input's lines are flushed one at a time; a file's lines wait for at_end.
          if (one_by_one) publisher->Flush();
        };
        // The batch is flushed before the replay clock hears that the log reached its end.
        handoff.at_end = [publisher, at_end = std::move(handoff.at_end)] {
          publisher->Flush();
          if (at_end) at_end();
        };
      }
    }
    if (path == kStdinLog) {
      followers.emplace_back([stop, handoff = std::move(handoff),
                              follow = observers.follow, state] {
        ReadStdin(stop, STDIN_FILENO, handoff.on_line, handoff.at_end, follow,
                  state);
      });
      continue;
    }
    // The settings are copied into the thread, so the caller's object need not outlive it.
    followers.emplace_back([stop, path, settings, handoff = std::move(handoff),
                            follow = observers.follow, state, position] {
      TailOptions options;
      options.position = position.get();
      options.at_end = handoff.at_end;
      options.observer = follow;
      options.state = state;
      Tail(stop, path, settings.from_start, settings.poll, handoff.on_line,
           options);
    });
  }
  return followers;
}

absl::StatusOr<std::vector<std::unique_ptr<SyslogListener>>>
StartSyslogListeners(std::stop_token stop,
                     const std::vector<SyslogEndpoint>& endpoints,
                     const SyslogLimits& limits, Store& store,
                     std::atomic<uint64_t>& unparsed_lines,
                     const HandoffRules& rules,
                     const ObserversFor& observers_for, InputStates* states,
                     const PublishSettings& publish) {
  std::vector<std::unique_ptr<SyslogListener>> listeners;
  listeners.reserve(endpoints.size());
  for (const SyslogEndpoint& endpoint : endpoints) {
    // The observer is named after the port bound, known only once the
    // listener is open; the sink is set before the listener starts.
    auto sink = std::make_shared<SyslogSink>();
    absl::StatusOr<std::unique_ptr<SyslogListener>> opened =
        SyslogListener::Open(
            endpoint, limits,
            [sink](std::string_view message, std::string_view host) {
              return (*sink)(message, host);
            });
    // On failure, the listeners opened so far are destroyed without ever having started.
    if (!opened.ok()) return opened.status();
    SyslogEndpoint bound = endpoint;
    bound.port = (*opened)->port();
    HandoffRules own = rules;
    const std::string name = SyslogEndpointText(bound);
    own.observer = observers_for ? observers_for(name).lines : nullptr;
    if (states != nullptr) {
      InputState& state =
          states->Add(InputKind::kSyslog, name, InputPhase::kFollowing);
      state.set_next(own.observer);
      own.observer = &state;
    }
    *sink = MakeHostHandoff(store, unparsed_lines, own);
    std::shared_ptr<InputPublisher> publisher;
    if (publish.publisher_for)
      publisher = publish.publisher_for(name, false, nullptr);
    if (publisher != nullptr) {
      SyslogSink local = publish.only ? SyslogSink() : *sink;
      *sink = [publisher, local = std::move(local)](std::string_view message,
                                                    std::string_view host) {
        // An empty message is not published and does not count as an access line.
        if (message.empty()) return false;
        // With no local hand-off, every non-empty message reports true.
        const bool access = local ? local(message, host) : true;
        publisher->Publish(message, host, LinePosition{});
        // Each message goes out in a message of its own.
        publisher->Flush();
        return access;
      };
    }
    listeners.push_back(*std::move(opened));
  }
  // Starting happens only after every endpoint has opened, so a failed open leaves no listener
  // running.
  for (const auto& l : listeners) l->Start(stop);
  return listeners;
}

}  // namespace stormtap
