// The devcall script that reads every parameter of an xmllint --xpath
// answer of param.xml: one get a <param>, "text" for strings, else "int".
#ifndef AGENT_DEVICE_TESTS_GETTER_SWEEP_H
#define AGENT_DEVICE_TESTS_GETTER_SWEEP_H

#include <string>

namespace devtest {

inline std::string GetterScript(const std::string &params, int *calls) {
  std::string script;
  *calls = 0;
  for (size_t at = params.find("<param "); at != std::string::npos; at = params.find("<param ", at + 1)) {
    auto attr = [&](const std::string &name) {
      size_t from = params.find(name + "=\"", at) + name.size() + 2;
      return params.substr(from, params.find('"', from) - from);
    };
    script += (attr("type") == "string" ? "text " : "int ") + attr("dev_func") + " get\n";
    ++*calls;
  }
  return script;
}

}  // namespace devtest

#endif
