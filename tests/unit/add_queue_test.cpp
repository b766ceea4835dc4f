#include "store/add_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "store/attributes.h"
#include "store/filter.h"
#include "store/store.h"

namespace stormtap {
namespace {

using std::chrono_literals::operator""s;

// Connections of every shape the queue carries: every attribute varied,
// records long enough to wrap the queue's ring many times over at
// different offsets, and a few too long to be queued at all, among the
// rest.
std::vector<Conn> Fixture() {
  static const char* const kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64) Chrome/139.0.0.0 Safari/537.36",
      "Googlebot/2.1 (+http://www.google.com/bot.html)", "curl/8.0", ""};
  static const char* const kAddresses[] = {"10.0.0.7", "2001:db8::1",
                                           "not an address", "10.0.1.9"};
  static const char* const kMethods[] = {"GET", "POST", "", "PROPFIND"};
  std::vector<Conn> conns;
  for (int i = 0; i < 9000; ++i) {
    Conn c;
    c.ip = kAddresses[i % 4];
    c.time = Timestamp{};
    c.method = kMethods[i % 4];
    // Lengths that do not divide the ring: entries end at every offset.
    c.path = "/p";
    c.path += std::to_string(i);
    c.path.append(static_cast<size_t>(i % 37) * 11, 'x');
    if (i % 1500 == 700) c.path.append(200 * 1024, 'q');  // not queued
    c.status = i % 7 == 0 ? 503 : 200 + i % 5;
    if (i % 11 == 0) c.status = 5000;  // clamped in the attributes
    c.bytes = i;
    c.ua = kAgents[i % 4];
    c.host = i % 3 == 0 ? "h1" : "";
    c.vhost = i % 5 == 0 ? "b.example" : "";
    c.rt_us = i % 2 == 0 ? i : -1;
    conns.push_back(std::move(c));
  }
  return conns;
}

// Every record the store holds (and, with a filter, those it lets through),
// as one text.
std::string ReadAll(Store& s, const RecordFilter* filter = nullptr) {
  ReadRequest request;
  request.since = 0;
  request.filter = filter;
  request.facts = true;
  ReadResult r = s.Read(request);
  std::string out = r.records.ToString();
  for (const RecordFacts& f : r.facts) {
    absl::StrAppend(&out, "|", f.size, ",", static_cast<int>(f.ua_class), ",",
                    absl::string_view(f.vhost.data(), f.vhost.size()));
  }
  return out;
}

// The queue stores exactly what Add would, in the same order, attributes
// included (each filter reads one of them), and has stored all of it once
// it is gone.
TEST(AddQueue, StoresWhatAddWouldInTheSameOrder) {
  const std::vector<Conn> conns = Fixture();
  // Extra members as the locator writes them (the country attribute).
  const std::string geo = R"(,"geo":{"cc":"DE"})";
  auto direct = NewStoreForTest(100000, 30s, 10, 4096).value();
  auto queued = NewStoreForTest(100000, 30s, 10, 4096).value();
  {
    AddQueue queue(*queued);
    for (size_t i = 0; i < conns.size(); ++i) {
      ConnView v = ViewOf(conns[i]);
      if (i % 13 == 0) v.extra_members = geo;
      direct->Add(v);
      queue.Push(v);
    }
  }
  EXPECT_EQ(queued->Stats().total, conns.size());
  ASSERT_EQ(ReadAll(*queued), ReadAll(*direct));

  RecordFilter status, method, host, vhost, country, address, bot;
  status.statuses = {{500, 599}};
  method.methods = {"PROPFIND"};
  host.hosts = {"h1"};
  vhost.vhosts = {"b.example"};
  country.countries = {CountryNumber("DE").value()};
  AddressBlock block;
  block.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 1, 0};
  block.bits = 120;
  address.addresses = {block};
  bot.bot = true;
  for (const RecordFilter* f :
       {&status, &method, &host, &vhost, &country, &address, &bot}) {
    const std::string got = ReadAll(*queued, f);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, ReadAll(*direct, f));
  }
}

}  // namespace
}  // namespace stormtap
