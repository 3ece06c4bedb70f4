// Command-line flags in the conventional single-dash style:
//   -name value   -name=value   --name value   -bool   -bool=false
// Parsing stops at the first argument that is not a flag (or after "--"); -h and
// -help ask for help unless defined.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::cmd {

// Returned (by identity) when the arguments asked for help.
inline const Sentinel ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The flag's value lives in `target`, which holds the default until parsing.
  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);

  // Parses args; the arguments after the flags are in Args().
  Result<> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  // The listing of every flag in name order, with help texts and non-empty defaults.
  std::string Defaults() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    bool isBool;
    void* target;
    std::string usage;
    std::string defaultText;
  };
  Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vorlane::cmd
