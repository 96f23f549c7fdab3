#pragma once
// A streaming XML parser (expat, namespace-aware) that hands elements to a
// handler by namespace URI and local name, whatever prefixes a file uses.
#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel_io::excel::internal {

// Attributes as expat gives them: name, value, name, value, ..., null. A
// name is "uri\x1flocal", or just "local" outside any namespace.
struct XmlAttributes {
  const char** list;
  // The value of the attribute with this local name in any namespace, or null.
  const char* get(std::string_view local) const noexcept;
  // The value of the attribute with this namespace and local name, or null.
  const char* get(std::string_view uri, std::string_view local) const noexcept;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view uri, std::string_view local, XmlAttributes attrs) = 0;
  virtual void end(std::string_view uri, std::string_view local) = 0;
  virtual void text(std::string_view data) = 0;
};

class ZipArchive;

class XmlStream {
 public:
  // `what` names the part in messages.
  XmlStream(XmlHandler& handler, std::string what);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Throws IoError::Format for malformed XML and rethrows what the handler
  // throws.
  void feed(const char* data, std::size_t size);
  void finish();

 private:
  void check(int status);

  void* parser_;
  XmlHandler& handler_;
  std::string what_;
};

// Parses the zip member `name` with `handler`, chunk by chunk. Throws
// IoError::Format as ZipArchive::stream and XmlStream::feed.
void parse_xml_part(const ZipArchive& zip, const std::string& name, XmlHandler& handler);

}  // namespace ondrel_io::excel::internal
