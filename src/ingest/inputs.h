// Starting the inputs of the process: a follower for each log path (standard
// input read once, however often "-" is listed) and a syslog listener for
// each endpoint, each input with a hand-off and observers of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "ingest/bus.h"
#include "ingest/events.h"
#include "ingest/handoff.h"
#include "ingest/input_state.h"
#include "ingest/log_format.h"
#include "ingest/syslog_listener.h"
#include "store/store.h"

namespace stormtap {

// How the followers read their files (-from-start, -poll).
struct FollowSettings {
  bool from_start = false;
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  // -log-format per path, in the order of the paths; a missing or null entry
  // takes the rules' format. What they point to outlives the followers.
  std::vector<const LogFormat*> formats;
};

// Where the inputs' lines go besides the store (-nats-publish): each input
// gets its publisher from `publisher_for` (none when it is null, or when it
// gives null); with `only`, lines are published and not handed to the store.
struct PublishSettings {
  PublisherFor publisher_for;
  bool only = false;
};

// Starts one thread per path of `paths` in their order: Tail for a file,
// ReadStdin for kStdinLog (its first listing only). Each gets a hand-off
// (MakeHandoff) with `rules`, whose observer is replaced by the one
// observers_for gives for its path (none without observers_for). With
// states, each input adds its state there (a file waiting until it is
// opened, standard input following) and counts its lines in it. The store,
// the counter, the states and what the rules point to outlive the threads.
std::vector<std::jthread> StartFollowers(
    std::stop_token stop, const std::vector<std::string>& paths,
    const FollowSettings& settings, Store& store,
    std::atomic<uint64_t>& unparsed_lines, const HandoffRules& rules,
    const ObserversFor& observers_for, InputStates* states = nullptr,
    const PublishSettings& publish = {});

// Opens a listener for each endpoint, in order, then starts them all. Each
// hands its messages to a host hand-off (MakeHostHandoff) of its own with
// `rules`, whose observer is the one observers_for gives for the listener's
// endpoint as SyslogEndpointText writes it with the port bound. The first
// endpoint that cannot be opened ends it with that error, and none starts.
// With states, each listener adds its state there, following, under that
// same name. Files wait for the bus when it is unreachable; standard input
// and the listeners cannot, and their lines are then lost (see
// InputPublisher).
absl::StatusOr<std::vector<std::unique_ptr<SyslogListener>>>
StartSyslogListeners(std::stop_token stop,
                     const std::vector<SyslogEndpoint>& endpoints,
                     const SyslogLimits& limits, Store& store,
                     std::atomic<uint64_t>& unparsed_lines,
                     const HandoffRules& rules,
                     const ObserversFor& observers_for,
                     InputStates* states = nullptr,
                     const PublishSettings& publish = {});

}  // namespace stormtap
