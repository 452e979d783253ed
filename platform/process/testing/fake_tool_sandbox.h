// A temporary folder holding the fake tool under chosen names, their
// scenario files and the record of their calls (see fake_tool_main.cpp).
// Removed with everything in it when the object goes.

#ifndef QM_PLATFORM_PROCESS_TESTING_FAKE_TOOL_SANDBOX_H_
#define QM_PLATFORM_PROCESS_TESTING_FAKE_TOOL_SANDBOX_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace qm::process::testing {

class FakeToolSandbox {
 public:
  explicit FakeToolSandbox(std::string fakeTool) : fakeTool_(std::move(fakeTool)) {
    char tmpl[] = "/tmp/qm-sandbox-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    root_ = made ? made : "";
    std::filesystem::create_directories(root_ + "/bin/scenario");
  }
  ~FakeToolSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeToolSandbox(const FakeToolSandbox&) = delete;
  FakeToolSandbox& operator=(const FakeToolSandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string binFolder() const { return root_ + "/bin"; }

  // Places the fake under `name` with these scenario rules (a JSON array of
  // {"args":[...], "steps":[...]}); returns its path.
  std::string tool(const std::string& name, const nlohmann::json& rules = nlohmann::json::array()) {
    std::string path = binFolder() + "/" + name;
    if (!std::filesystem::exists(path)) {
      std::filesystem::copy_file(fakeTool_, path);
      ::chmod(path.c_str(), 0755);
    }
    std::ofstream(binFolder() + "/scenario/" + name + ".json") << nlohmann::json{{"rules", rules}}.dump();
    return path;
  }

  // One rule without an argument match.
  static nlohmann::json steps(nlohmann::json list) {
    return nlohmann::json::array({nlohmann::json{{"steps", std::move(list)}}});
  }

  // Every call recorded so far, oldest first.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(binFolder() + "/calls.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::string fakeTool_;
  std::string root_;
};

}  // namespace qm::process::testing

#endif  // QM_PLATFORM_PROCESS_TESTING_FAKE_TOOL_SANDBOX_H_
