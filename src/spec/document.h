#pragma once

// The OpenAPI document model: parsing, operations, parameters and the schema inliner that
// input schemas and resources use. Uses base only.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace torv::spec {

// DroppedKeywords are the schema members an agent does not need; inlining leaves them out.
inline constexpr std::array<std::string_view, 6> DroppedKeywords = {
    "example", "examples", "nullable", "xml", "discriminator", "externalDocs"};

// IsDroppedKeyword reports whether `member` is one of DroppedKeywords.
bool IsDroppedKeyword(std::string_view member);

// Parameter is one resolved parameter of an operation. Schema points into the owning
// Document's tree, or to a shared {"type": "string"} when the parameter has none; it lives
// as long as the Document.
struct Parameter {
  std::string Name;
  std::string In;  // "path", "query" or "header"
  std::string Description;
  bool Required = false;
  const base::JSON* Schema = nullptr;
};

// RequestBody is the JSON request body of an operation. Schema points into the owning
// Document's tree; SchemaName is the referenced schema's name, empty for an inline schema.
struct RequestBody {
  bool Required = false;
  const base::JSON* Schema = nullptr;
  std::string SchemaName;
};

// Operation is one method of one path of a Document. Owned by the Document.
struct Operation {
  std::string Method;  // GET, POST, PUT, PATCH or DELETE
  std::string Path;    // as written under "paths", placeholders kept
  std::string ID;
  std::string Summary;
  std::string Description;
  std::string TokenAccess;  // "x-torvandel-token-access": "forbidden", "serviceActions" or empty
  std::vector<Parameter> Parameters;
  std::optional<RequestBody> Body;

  // Plane is "sa" for paths under "/sa/", "adm" for paths under "/adm/", else empty.
  std::string_view Plane() const;
};

class Document;

// Parse reads an OpenAPI 3.0 document. Errors: "parsing the specification: %w" when the
// bytes are not JSON or not an object ("null" counts as an empty document), and
// "operationId %s is used twice". Anything else of the wrong shape is skipped. Never throws.
base::Result<std::shared_ptr<const Document>> Parse(std::string_view data);

// Document is a parsed OpenAPI document: its operations indexed by route and by id, its
// named schemas and reusable parameters. Immutable once Parse returns it, so it may be
// shared between threads without locks. Every pointer it hands out lives as long as it does.
class Document {
 public:
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Version is "info" → "version", or empty.
  const std::string& Version() const { return version_; }

  // Raw is the whole parsed tree.
  const base::JSON& Raw() const { return raw_; }

  // Operations lists every operation, sorted by path, then by method (byte order).
  const std::vector<Operation>& Operations() const { return ops_; }

  // ByRoute finds the operation at the upper-cased `method` and `path` exactly as written in
  // the document (placeholder names included), or nullptr.
  const Operation* ByRoute(std::string_view method, std::string_view path) const;

  // ByID finds the operation with operation id `id`, or nullptr (never for an empty id).
  const Operation* ByID(std::string_view id) const;

  // Schema is the named schema under "components" → "schemas", or nullptr.
  const base::JSON* Schema(std::string_view name) const;

  // SchemaNames lists the names of the named schemas in ascending byte order.
  std::vector<std::string> SchemaNames() const;

  // Inline returns a reference-free copy of `schema`: no depth limit, "required" kept, no
  // summaries. Never modifies `schema` or the Document; safe from any thread.
  base::JSON Inline(const base::JSON& schema) const;

  // inlineSchema is the general form of Inline, the entry point of the tool catalogue's
  // input-schema generator. Objects with "properties" deeper than `depthLimit` (counted in
  // steps into "properties"; negative means never) become summaries naming `prefix` + the
  // schema name; `dropRequired` leaves every "required" out. `depth` is the depth of `schema`
  // and `refPath` the named schemas already being expanded above it (both empty at the top).
  // A reference to a schema on the path, or nested too deeply to expand, becomes a stub
  // object "NAME (recursive, see the schema resource)". Never modifies its input.
  base::JSON inlineSchema(const base::JSON& schema, int depthLimit, bool dropRequired,
                          std::string_view prefix, int depth,
                          std::span<const std::string> refPath) const;

  // summary is the one-line stand-in inlineSchema puts in place of a nested object:
  // {"type": "object", "description": ...} where the text names the description (or the
  // schema name), the sorted field names of `properties` and, with a prefix, where the full
  // schema is served. `name` may be empty. Exposed for the input-schema generator.
  base::JSON summary(std::string_view name, const base::JSON& schema, const base::JSON& properties,
                     int depthLimit, bool dropRequired, std::string_view prefix) const;

 private:
  friend base::Result<std::shared_ptr<const Document>> Parse(std::string_view data);
  struct InlineState;

  Document() = default;
  base::JSON inlineAt(const base::JSON& schema, int depth, InlineState& st) const;

  std::string version_;
  base::JSON raw_;
  std::vector<Operation> ops_;
  std::map<std::string, const Operation*, std::less<>> byID_;
  std::map<std::string, const Operation*, std::less<>> byRoute_;
  std::map<std::string, const base::JSON*, std::less<>> schemas_;
  std::map<std::string, const base::JSON*, std::less<>> parameters_;
};

}  // namespace torv::spec
