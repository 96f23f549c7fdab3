/*
 * Drives expat and carries its C callbacks to an XmlHandler, with names split into namespace and
 * local part. XmlStream owns the parser and a heap Context that each callback receives as user
 * data. A handler's exception is parked in that Context, and check, run after every XML_Parse
 * call, throws it again or turns expat's own error into an exception. Input goes through feed any
 * number of times, then finish once.
 */
#include "ondrel_io/excel/internal/xml.hpp"

#include <expat.h>

#include <cstring>
#include <exception>
#include <limits>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/zip.hpp"

namespace ondrel_io::excel::internal {

namespace {

// A control character that XML 1.0 forbids in documents, so it cannot occur within a name or URI.
// The parser is created with the same value that split searches for.
constexpr char kSeparator = '\x1f';

// Both views point into the name expat passed, so they hold only during the callback; a handler
// that keeps a name must copy it.
struct Split {
  std::string_view uri;
  std::string_view local;
};

Split split(const char* name) noexcept {
  const std::string_view s(name);
  const std::size_t at = s.find(kSeparator);
  if (at == std::string_view::npos) return {{}, s};
  return {s.substr(0, at), s.substr(at + 1)};
}

// The handler's exceptions may not cross expat's C frames: the first one is
// kept, the parse stopped, and the exception rethrown once expat returns.
struct Context {
  XmlHandler* handler;
  XML_Parser parser;
  std::exception_ptr failure;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* c = static_cast<Context*>(data);
  // Expat may still make some callbacks after XML_StopParser; this keeps them from reaching the
  // handler or replacing the first failure.
  if (c->failure) return;
  try {
    const Split s = split(name);
    c->handler->start(s.uri, s.local, XmlAttributes{attrs});
  } catch (...) {
    c->failure = std::current_exception();
    XML_StopParser(c->parser, XML_FALSE);
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* c = static_cast<Context*>(data);
  if (c->failure) return;
  try {
    const Split s = split(name);
    c->handler->end(s.uri, s.local);
  } catch (...) {
    c->failure = std::current_exception();
    XML_StopParser(c->parser, XML_FALSE);
  }
}

// Expat may deliver one run of text in several calls, so a handler has to gather the pieces until
// the element ends.
void XMLCALL on_text(void* data, const XML_Char* text, int len) {
  auto* c = static_cast<Context*>(data);
  if (c->failure) return;
  try {
    c->handler->text(std::string_view(text, static_cast<std::size_t>(len)));
  } catch (...) {
    c->failure = std::current_exception();
    XML_StopParser(c->parser, XML_FALSE);
  }
}

// Documents that declare their own entities are not spreadsheet parts; refusing
// them keeps entity expansion out of the picture altogether.
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
  auto* c = static_cast<Context*>(data);
  if (!c->failure) c->failure = std::make_exception_ptr(IoError::format("XML entity declarations are not allowed"));
  XML_StopParser(c->parser, XML_FALSE);
}

}  // namespace

// The first match in list order wins, so where "id" occurs both with and without a namespace, use
// the overload that takes a URI.
const char* XmlAttributes::get(std::string_view local) const noexcept {
  for (const char** a = list; *a != nullptr; a += 2) {
    if (split(a[0]).local == local) return a[1];
  }
  return nullptr;
}

// An empty `uri` matches attributes written without a prefix, since split gives those an empty
// namespace.
const char* XmlAttributes::get(std::string_view uri, std::string_view local) const noexcept {
  for (const char** a = list; *a != nullptr; a += 2) {
    const Split s = split(a[0]);
    if (s.local == local && s.uri == uri) return a[1];
  }
  return nullptr;
}

// The handler is held by reference and must outlive the stream.
XmlStream::XmlStream(XmlHandler& handler, std::string what) : handler_(handler), what_(std::move(what)) {
  XML_Parser p = XML_ParserCreateNS(nullptr, kSeparator);
  if (p == nullptr) throw std::bad_alloc();
  auto* c = new Context{&handler_, p, nullptr};
  XML_SetUserData(p, c);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetEntityDeclHandler(p, on_entity_decl);
  parser_ = p;
}

XmlStream::~XmlStream() {
  auto p = static_cast<XML_Parser>(parser_);
  // The Context is reachable only through the parser, so it is fetched and deleted before the
  // parser is freed.
  delete static_cast<Context*>(XML_GetUserData(p));
  XML_ParserFree(p);
}

void XmlStream::check(int status) {
  auto p = static_cast<XML_Parser>(parser_);
  auto* c = static_cast<Context*>(XML_GetUserData(p));
  // The kept exception is tested before the status: stopping the parser also makes XML_Parse
  // report an error, which would otherwise surface as malformed XML.
  if (c->failure) std::rethrow_exception(c->failure);
  if (status == XML_STATUS_ERROR) {
    if (XML_GetErrorCode(p) == XML_ERROR_NO_MEMORY) {
      throw base::MemoryLimit(what_ + ": the XML parser's state after " + std::to_string(XML_GetCurrentByteIndex(p)) +
                              " bytes does not fit in memory");
    }
    throw IoError::format(what_ + ": malformed XML at line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                          XML_ErrorString(XML_GetErrorCode(p)));
  }
}

void XmlStream::feed(const char* data, std::size_t size) {
  // XML_Parse takes its length as an int, so larger blocks are split: 5 GiB goes in as two pieces
  // of 2147483647 bytes and one of 1073741826.
  constexpr std::size_t kMost = static_cast<std::size_t>(std::numeric_limits<int>::max());
  while (size > 0) {
    const std::size_t n = size < kMost ? size : kMost;
    check(XML_Parse(static_cast<XML_Parser>(parser_), data, static_cast<int>(n), XML_FALSE));
    data += n;
    size -= n;
  }
}

// The empty final call tells expat the input is over; without it, a document cut off inside an
// element would pass unnoticed.
void XmlStream::finish() { check(XML_Parse(static_cast<XML_Parser>(parser_), "", 0, XML_TRUE)); }

void parse_xml_part(const ZipArchive& zip, const std::string& name, XmlHandler& handler) {
  XmlStream xml(handler, name);
  // An exception from a chunk leaves through the archive's stream call and skips finish; the
  // destructor still frees the parser.
  zip.stream(name, [&](const char* p, std::size_t n) { xml.feed(p, n); });
  xml.finish();
}

}  // namespace ondrel_io::excel::internal
