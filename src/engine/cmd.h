/*
 * Carries one request to the engine thread as a variant holding exactly one of five plain structs,
 * each owning copies of its lists. The receiving side picks the case by type.
 */
#pragma once
// A command to the engine thread.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/settings.h"
#include "routes/game_route.h"

namespace trelvo {

struct Cmd {
  struct Connect {
    std::string game;
    std::string region;
    std::vector<RelayProfile> relays;
    std::vector<GameRoute> routes;
    StabilityLimits limits;
    bool operator==(const Connect&) const = default;
  };
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  struct AddRoutes {
    std::vector<GameRoute> routes;
    bool operator==(const AddRoutes&) const = default;
  };
  struct TestRoutes {
    std::vector<RelayProfile> relays;
    bool operator==(const TestRoutes&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  using Value = std::variant<Connect, Disconnect, AddRoutes, TestRoutes, Quit>;

  Value value;

  // Without this constructor an empty Cmd would start as Connect, the variant's first alternative.
  Cmd() : value(Disconnect{}) {}
  // Lets a bare Cmd::Quit{} be passed as a Cmd; the constraint turns away types the variant cannot
  // hold.
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Cmd(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const Cmd&) const = default;
};

}  // namespace trelvo
