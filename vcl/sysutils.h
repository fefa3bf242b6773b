// Text and failures, shared by every layer above the toolkit.
//
// String is UTF-8 text held in a std::string: the program's 8-bit strings, passed by value.
// Exception is the base of every failure that the program's own code handles; anything thrown
// that does not derive from it goes to the application's default handling (TApplication).
#pragma once

#include <exception>
#include <string>
#include <utility>

using String = std::string;

class Exception : public std::exception {
 public:
  explicit Exception(String Msg) : Message(std::move(Msg)) {}
  const char* what() const noexcept override { return Message.c_str(); }

  String Message;
};
