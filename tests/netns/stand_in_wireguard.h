// The parties around the forwarder when paths are at stake: a stand-in WireGuard server that
// answers only what it authenticates, a client with one socket per relay port, and sources
// forged in a victim's name.
#pragma once

#include "netns/forwarder_fixture.h"

#include <atomic>
#include <thread>

namespace trelvo::forwarder_test {

// WireGuard's messages as the forwarder sees them: an initiation (type 1, 148 bytes) with the
// sender index at bytes 4 to 7 and an ephemeral key of its own at 8 to 39, its response (type 2, 92 bytes) naming that index at bytes 8
// to 11, a cookie reply (type 3, 64 bytes) and transport data (type 4) with its counter at
// bytes 8 to 15.
inline std::string initiation(const std::string& sender) {
  std::string ephemeral;
  for (int i = 0; i < 8; ++i) ephemeral += sender;
  return std::string("\x01\0\0\0", 4) + sender + ephemeral + std::string(108, 'i');
}
inline std::string response(const std::string& to) {
  return std::string("\x02\0\0\0", 4) + "resp" + to + std::string(80, 'r');
}
inline std::string cookie_reply() {
  std::string d(64, 'k');
  d.replace(0, 4, std::string("\x03\0\0\0", 4));
  return d;
}
inline std::string data_message(const std::string& receiver, uint64_t counter, std::size_t size, char fill) {
  std::string d = std::string("\x04\0\0\0", 4) + receiver;
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<char>(counter >> (8 * i)));
  d.resize(size, fill);
  return d;
}
inline std::string client_data(uint64_t n) { return data_message("srvr", n, 52, 'c'); }
inline std::string server_data(uint64_t n, std::size_t size) { return data_message("clnt", n, size, 's'); }
inline std::optional<uint64_t> counter_of(const std::string& d) {
  if (d.size() < 16 || d.compare(0, 4, std::string("\x04\0\0\0", 4)) != 0) return std::nullopt;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(d[8 + i]);
  return n;
}

// As strict as a real WireGuard about whom it answers: it authenticates only messages the
// client made that it has not seen before (the initiation's timestamp, the replay check),
// roams to the source of the latest one, and sends everything there: the response to an
// initiation and, for each data message, `reply_size` bytes, as a game's downloads do.
// Empty, forged and replayed datagrams change nothing.
class StandInWireGuard {
 public:
  explicit StandInWireGuard(std::size_t reply_size = 1000) : reply_size_(reply_size), thread_([this] { serve(); }) {}
  ~StandInWireGuard() {
    stop_ = true;
    thread_.join();
  }
  StandInWireGuard(const StandInWireGuard&) = delete;
  StandInWireGuard& operator=(const StandInWireGuard&) = delete;

  uint16_t port() const { return udp_.port(); }
  std::size_t reply_size() const { return reply_size_; }

 private:
  void serve() {
    while (!stop_) {
      auto d = udp_.receive(50ms);
      if (!d || !authentic(d->data)) continue;
      const uint16_t endpoint = d->from_port;
      if (d->data[0] == 1) udp_.send(endpoint, response(d->data.substr(4, 4)));
      else udp_.send(endpoint, server_data(*counter_of(d->data), reply_size_));
    }
  }
  bool authentic(const std::string& d) {
    const auto counter = counter_of(d);
    const bool made_by_client =
        (d.size() > 8 && d == initiation(d.substr(4, 4))) || (counter && d == client_data(*counter));
    return made_by_client && seen_.insert(d).second;
  }

  Udp udp_;
  std::size_t reply_size_;
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts serving once everything above exists
};

// The client: one socket per relay port it sends to, all on one address, as the tunnel has.
class Client {
 public:
  Client(std::vector<uint16_t> relay_ports, std::string id, uint32_t ip = INADDR_LOOPBACK)
      : relay_ports_(std::move(relay_ports)), id_(std::move(id)) {
    for (std::size_t i = 0; i < relay_ports_.size(); ++i) {
      paths_.push_back(std::make_unique<Udp>(0, ip));
      replies_.emplace_back();
      answers_.push_back(0);
      first_reply_.emplace_back();
    }
  }
  std::size_t paths() const { return paths_.size(); }
  void send(const std::string& payload) const {
    for (std::size_t i = 0; i < paths_.size(); ++i) send_on(i, payload);
  }
  void send_on(std::size_t path, const std::string& payload) const {
    paths_[path]->send(relay_ports_[path], framed(id_, payload));
  }
  // Takes in whatever has arrived on every path.
  void pump() {
    for (std::size_t i = 0; i < paths_.size(); ++i)
      while (auto d = paths_[i]->receive(0ms)) {
        if (auto n = counter_of(d->data)) {
          if (replies_[i].empty()) first_reply_[i] = std::chrono::steady_clock::now();
          replies_[i].insert(*n);
        }
        answers_[i] += d->data.rfind("\x02", 0) == 0;
      }
  }
  std::size_t replies(std::size_t path, uint64_t from, uint64_t to) const {
    return std::distance(replies_[path].lower_bound(from), replies_[path].lower_bound(to));
  }
  int answers(std::size_t path) const { return answers_[path]; }
  std::chrono::steady_clock::time_point first_reply(std::size_t path) const { return first_reply_[path]; }

 private:
  std::vector<uint16_t> relay_ports_;
  std::string id_;
  std::vector<std::unique_ptr<Udp>> paths_;
  std::vector<std::set<uint64_t>> replies_;
  std::vector<int> answers_;
  std::vector<std::chrono::steady_clock::time_point> first_reply_;
};

// Sources forged in a victim's name: sockets on the victim's own address, so what is sent from
// them is forged and what arrives on them was reflected onto the victim.
class Victim {
 public:
  Victim(std::string id, int sources, uint32_t ip = INADDR_LOOPBACK + 1) : id_(std::move(id)) {
    for (int i = 0; i < sources; ++i) sources_.push_back(std::make_unique<Udp>(0, ip));
  }
  void forge(std::size_t source, uint16_t relay_port, const std::string& payload) {
    const std::string datagram = framed(id_, payload);
    sources_[source]->send(relay_port, datagram);
    forged_ += datagram.size();
  }
  void pump() {
    for (auto& s : sources_)
      while (auto d = s->receive(0ms)) received_ += d->data.size();
  }
  std::size_t sources() const { return sources_.size(); }
  std::size_t forged() const { return forged_; }
  std::size_t received() const { return received_; }

 private:
  std::string id_;
  std::vector<std::unique_ptr<Udp>> sources_;
  std::size_t forged_ = 0;
  std::size_t received_ = 0;
};

}  // namespace trelvo::forwarder_test
