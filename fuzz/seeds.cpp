// Writes seed inputs for the harnesses from the public test vectors:
//   fuzz_seeds VECTORS_DIR OUT_DIR
// OUT_DIR/url gets every input of the WHATWG URL data (with its base, as
// "base\ninput", where it has one), OUT_DIR/base64 the RFC 4648 encodings,
// OUT_DIR/reply the JSON parsing documents, alone and as the value of a
// skipped member of a key reply. The hand-made seeds in fuzz/corpus/ are
// used beside these.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ends the program with the file's name when it cannot be opened (a wrong
// VECTORS_DIR), rather than with a parse error about an empty document.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "fuzz_seeds: cannot open test vectors " << path << '\n';
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_seeds VECTORS_DIR OUT_DIR\n";
    return 2;
  }
  const fs::path vectors(argv[1]);
  const fs::path out(argv[2]);
  for (const char* name : {"url", "base64", "reply"}) fs::create_directories(out / name);

  std::size_t count = 0;
  const auto urls = nlohmann::json::parse(read(vectors / "url/urltestdata.json"));
  for (const auto& c : urls) {
    if (!c.is_object()) continue;
    std::string seed = c.at("input").get<std::string>();
    if (!c.at("base").is_null()) seed = c.at("base").get<std::string>() + "\n" + seed;
    write(out / "url" / std::to_string(count++), seed);
  }
  const auto base64 = nlohmann::json::parse(read(vectors / "crypto/base64_rfc4648.json"));
  for (const auto& c : base64.at("cases")) {
    write(out / "base64" / std::to_string(count++), c.at("output").get<std::string>());
  }
  for (const auto& entry : fs::directory_iterator(vectors / "json/test_parsing")) {
    const std::string document = read(entry.path());
    if (document.size() > 4096) continue;  // a few deep-nesting documents
    const std::string name = entry.path().filename().string();
    write(out / "reply" / name, document);
    write(out / "reply" / ("in-key-reply-" + name), R"({"data":{"key":"AAAA","x":)" + document + "}}");
  }
  std::cout << "wrote " << count << " url and base64 seeds and the JSON documents\n";
  return 0;
}
