// torv-schemagen writes one input schema file per row of the tool table, generated from the
// pinned OpenAPI document, into the given directory:
//
//   torv-schemagen DIR
//
// Files whose content is unchanged are left alone; .json files in DIR that belong to no row
// are reported, not removed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

#include "spec/load.h"
#include "tooldef/schemabuilder.h"
#include "tooldef/tooldef.h"

namespace fs = std::filesystem;

namespace {

bool sameContent(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return old == text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torv-schemagen DIR\n";
    return 2;
  }
  fs::path dir = argv[1];
  auto doc = torv::spec::Load();
  if (!doc) {
    std::cerr << "torv-schemagen: " << doc.error().Text() << "\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "torv-schemagen: " << dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::set<std::string> names;
  int written = 0;
  for (const auto& def : torv::tooldef::Table()) {
    auto text = torv::tooldef::GenerateSchema(**doc, def);
    if (!text) {
      std::cerr << "torv-schemagen: " << text.error().Text() << "\n";
      return 1;
    }
    names.insert(def.Schema);
    fs::path path = dir / def.Schema;
    if (sameContent(path, *text)) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out.flush()) {
      std::cerr << "torv-schemagen: cannot write " << path.string() << "\n";
      return 1;
    }
    ++written;
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !names.contains(name)) {
      std::cerr << "torv-schemagen: " << name << " belongs to no tool\n";
    }
  }
  std::cout << "torv-schemagen: " << names.size() << " schemas, " << written << " written\n";
  return 0;
}
