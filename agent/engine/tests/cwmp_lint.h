// Tests only: xmllint's verdict on a CWMP document, offline, against the
// CWMP 1.0 schema of the shared schema directory.
#ifndef AGENT_ENGINE_TESTS_CWMP_LINT_H
#define AGENT_ENGINE_TESTS_CWMP_LINT_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testroot.h"

inline std::string SchemaDir() {
  for (std::string d : {std::string(GW_SOURCE_DIR) + "/../shared/schemas", std::string("/work/shared/schemas")}) {
    struct stat st;
    if (stat((d + "/cwmp-envelope.xsd").c_str(), &st) == 0) return d;
  }
  return std::string();
}

// "ok" when the file is well-formed and, with with_schema, a valid CWMP
// envelope; else xmllint's complaint.
inline std::string Lint(const std::string &path, bool with_schema = true) {
  std::vector<std::string> argv = {"xmllint", "--noout", "--nonet"};
  std::vector<std::string> env;
  if (with_schema) {
    std::string dir = SchemaDir();
    if (dir.empty()) return "no schema directory";
    argv.insert(argv.end(), {"--schema", dir + "/cwmp-envelope.xsd"});
    env.push_back("XML_CATALOG_FILES=" + dir + "/catalog.xml");
  }
  argv.push_back(path);
  RunResult r = RunProg(argv, env);
  return r.status == 0 ? std::string("ok") : r.err;
}

// The same for a document held as text (written to path first).
inline std::string LintText(const std::string &path, const std::string &text) {
  WriteFile(path, text);
  return Lint(path);
}

// The same for an Inform or response whose arrays carry the engine's
// xsi:type="SOAP-ENC:Array": the CWMP 1.0 schema declares them as
// restrictions of that type, which xsi:type may not name, while ACSs expect
// it; the copy checked leaves only that attribute out.
inline std::string LintCwmpArrays(const std::string &path, std::string text) {
  const std::string attr = " xsi:type=\"SOAP-ENC:Array\"";
  for (size_t at; (at = text.find(attr)) != std::string::npos;) text.erase(at, attr.size());
  return LintText(path, text);
}

#endif
