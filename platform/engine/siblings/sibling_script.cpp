#include "platform/engine/siblings/sibling_script.h"

#include <map>
#include <memory>
#include <utility>

namespace vxsib {
namespace {

struct Script {
  // By function, then block header; found without making a key, as the hooks are.
  std::map<std::string, std::map<int32_t, int32_t>, std::less<>> results;
  std::map<int32_t, int64_t> frames;
  int64_t eoSim = 0;
  int32_t unapplied = 0;
  // Answers by function, then key or name: found without making a key, so that a
  // double answers without allocating.
  std::map<std::string, int64_t, std::less<>> answers;
  std::map<std::string, std::map<int64_t, int64_t>, std::less<>> keyed;
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> named;
  std::map<int64_t, std::vector<int32_t>> globalDataBlks;
  std::map<int64_t, int32_t> globalDataBlksCount;
  std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>> hooks;
};

Script& S() {
  static Script* s = new Script;  // never destroyed: doubles may answer during exit
  return *s;
}

}  // namespace

void Reset() { S() = Script{}; }

void SetResult(std::string_view function, int32_t blockHeader, int32_t code) {
  S().results[std::string(function)][blockHeader] = code;
}

int32_t Result(std::string_view function, int32_t blockHeader) {
  for (std::string_view f : {function, std::string_view()}) {
    auto byFunction = S().results.find(f);
    if (byFunction == S().results.end()) continue;
    auto it = byFunction->second.find(blockHeader);
    if (it != byFunction->second.end()) return it->second;
  }
  return 0;
}

void SetFrame(int32_t cntr, int64_t frame) { S().frames[cntr] = frame; }

int64_t Frame(int32_t cntr) {
  auto it = S().frames.find(cntr);
  return it != S().frames.end() ? it->second : 0;
}

void SetEOSim(int64_t sim) { S().eoSim = sim; }
int64_t EOSim() { return S().eoSim; }

void SetUnapplied(int32_t value) { S().unapplied = value; }
int32_t Unapplied() { return S().unapplied; }

void SetAnswer(std::string_view function, int64_t value) { S().answers[std::string(function)] = value; }

void SetKeyedAnswer(std::string_view function, int64_t key, int64_t value) {
  S().keyed[std::string(function)][key] = value;
}

namespace {
int64_t PlainAnswer(std::string_view function) {
  auto a = S().answers.find(function);
  return a != S().answers.end() ? a->second : 0;
}
}  // namespace

int64_t Answer(std::string_view function, int64_t key) {
  if (auto byFunction = S().keyed.find(function); byFunction != S().keyed.end())
    if (auto it = byFunction->second.find(key); it != byFunction->second.end()) return it->second;
  return PlainAnswer(function);
}

void SetNamedAnswer(std::string_view function, std::string_view name, int64_t value) {
  S().named[std::string(function)][std::string(name)] = value;
}

int64_t NamedAnswer(std::string_view function, std::string_view name) {
  if (auto byFunction = S().named.find(function); byFunction != S().named.end())
    if (auto it = byFunction->second.find(name); it != byFunction->second.end()) return it->second;
  return PlainAnswer(function);
}

void SetGlobalDataBlks(int64_t cntr, std::vector<int32_t> headers) {
  S().globalDataBlks[cntr] = std::move(headers);
}

void SetGlobalDataBlksCount(int64_t cntr, int32_t count) { S().globalDataBlksCount[cntr] = count; }

int32_t GlobalDataBlksCount(int64_t cntr) {
  auto it = S().globalDataBlksCount.find(cntr);
  if (it != S().globalDataBlksCount.end()) return it->second;
  auto blocks = S().globalDataBlks.find(cntr);
  return blocks != S().globalDataBlks.end() ? static_cast<int32_t>(blocks->second.size()) : 0;
}

std::vector<int32_t> GlobalDataBlks(int64_t cntr) {
  auto it = S().globalDataBlks.find(cntr);
  return it != S().globalDataBlks.end() ? it->second : std::vector<int32_t>{};
}

int32_t WriteGlobalDataBlks(int64_t cntr, int32_t* list) {
  auto it = S().globalDataBlks.find(cntr);
  if (it == S().globalDataBlks.end()) return 0;
  if (list != nullptr)
    for (std::size_t i = 0; i < it->second.size(); ++i) list[i] = it->second[i];
  return static_cast<int32_t>(it->second.size());
}

void SetHook(std::string_view function, std::function<void()> hook) {
  if (hook)
    S().hooks[std::string(function)] = std::make_shared<const std::function<void()>>(std::move(hook));
  else if (auto it = S().hooks.find(function); it != S().hooks.end())
    S().hooks.erase(it);
}

void RunHook(std::string_view function) {
  auto it = S().hooks.find(function);
  if (it == S().hooks.end()) return;
  const auto hook = it->second;  // the hook may change the script
  (*hook)();
}

}  // namespace vxsib
