/*
 * Turns an argument list into writes through registered pointers. Registration stores an untyped
 * pointer with a snapshot of its default; Parse then walks the arguments with one index that
 * parseOne advances, and what remains becomes Args(). Each target is written as its flag is met,
 * so flags ahead of a failing one keep their new values. The targets are not owned and must
 * outlive parsing.
 */
#include "cmd/flags.hpp"

#include <optional>

#include "vorlane/core/quote.hpp"

namespace vorlane::cmd {

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  // The default text is copied from the target here, so the target must hold its default before
  // registration. Registering a name again replaces the earlier entry.
  flags_[std::move(name)] = Flag{false, target, std::move(usage), *target};
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  // A false default is kept as empty text, which Defaults() leaves out.
  flags_[std::move(name)] = Flag{true, target, std::move(usage), *target ? "true" : ""};
}

Result<> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    auto more = parseOne(args, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// Parses the flag at args[i]; false when args[i] is not a flag (parsing ends).
Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: {}", arg);
  // The flag is consumed before its value is sought, so i already points at a possible separate
  // value.
  ++i;

  std::optional<std::string> value;
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only after the lookup failed, so a program can define its own -h.
    if (name == "help" || name == "h") return fail(ErrHelp);
    return fail("flag provided but not defined: -{}", name);
  }
  Flag& f = it->second;
  if (f.isBool) {
    // A boolean never takes the next argument: "-version false" sets true and leaves "false" in
    // Args().
    bool v = true;
    if (value) {
      static const std::map<std::string, bool, std::less<>> words = {
          {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      const auto w = words.find(*value);
      if (w == words.end()) return fail("invalid boolean value {} for -{}: parse error", quote(*value), name);
      v = w->second;
    }
    *static_cast<bool*>(f.target) = v;
    return true;
  }
  if (!value) {
    if (i >= args.size()) return fail("flag needs an argument: -{}", name);
    // Whatever follows is the value, even with a dash: "-config -data" sets config to "-data".
    value = args[i++];
  }
  *static_cast<std::string*>(f.target) = *value;
  return true;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.defaultText.empty()) {
      out += f.isBool ? fmt::format(" (default {})", f.defaultText)
                      : fmt::format(" (default {})", quote(f.defaultText));
    }
    out += "\n";
  }
  return out;
}

}  // namespace vorlane::cmd
