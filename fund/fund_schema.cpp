/*
 * Checks an XML document held in memory against the compiled-in schema and reports the first
 * problem found. CheckAgainstSchema takes the schema parsed once per process, parses the document
 * into a tree and runs the validator over it; Collect receives the validator's errors through a
 * Collected that lives for that one call. Only the parsed schema is shared between calls.
 */
#include "fund_schema.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <mutex>

#include "fund_schema_text.h"

namespace poverka::fund {

namespace {

// libxml2 2.12 made the structured handler's error const.
#if LIBXML_VERSION >= 21200
using ErrorPointer = const xmlError*;
#else
using ErrorPointer = xmlError*;
#endif

struct Collected {
    std::optional<SchemaViolation> first;
};

void Collect(void* context, ErrorPointer error) {
    auto* collected = static_cast<Collected*>(context);
    // The validator may report several errors in one run; later ones must not replace the first.
    if (collected->first || error == nullptr) return;
    SchemaViolation v;
    v.line = error->line;
    v.message = QString::fromUtf8(error->message ? error->message : "ошибка схемы").trimmed();
    collected->first = v;
}

// The parsed schema, once for the process; a parsed schema may be shared by
// validation contexts in several threads.
xmlSchemaPtr Schema() {
    // Initialised once even when threads race here. A null from a failed parse is kept too, so
    // every later check then reports the schema as unread.
    static xmlSchemaPtr schema = [] {
        xmlInitParser();
        const QByteArray text = ImportSchema();
        xmlSchemaParserCtxtPtr parser =
            xmlSchemaNewMemParserCtxt(text.constData(), static_cast<int>(text.size()));
        xmlSchemaPtr parsed = parser ? xmlSchemaParse(parser) : nullptr;
        if (parser) xmlSchemaFreeParserCtxt(parser);
        return parsed;
    }();
    return schema;
}

}  // namespace

QByteArray ImportSchema() { return QByteArray(kImportSchemaText); }

std::optional<SchemaViolation> CheckAgainstSchema(const QByteArray& document) {
    xmlSchemaPtr schema = Schema();
    if (!schema) return SchemaViolation{0, QStringLiteral("схема выгрузки не прочитана")};
    Collected collected;
    std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> validator(
        xmlSchemaNewValidCtxt(schema), &xmlSchemaFreeValidCtxt);
    if (!validator) return SchemaViolation{0, QStringLiteral("нет памяти для проверки")};
    xmlSchemaSetValidStructuredErrors(validator.get(), &Collect, &collected);
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (!parser) return SchemaViolation{0, QStringLiteral("нет памяти для проверки")};
    // Without a recover option, malformed XML gives a null tree. NOERROR and NOWARNING only
    // silence printing; the context still keeps its last error.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlCtxtReadMemory(parser, document.constData(), static_cast<int>(document.size()),
                          "upload.xml", "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_BIG_LINES | XML_PARSE_HUGE |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!doc) {
        // The error belongs to the parser context, so its text is copied before the context is
        // freed.
        const xmlError* e = xmlCtxtGetLastError(parser);
        SchemaViolation v{e ? e->line : 0,
                          QString::fromUtf8(e && e->message ? e->message : "не XML").trimmed()};
        xmlFreeParserCtxt(parser);
        return v;
    }
    xmlFreeParserCtxt(parser);
    const int result = xmlSchemaValidateDoc(validator.get(), doc.get());
    if (result == 0) return std::nullopt;
    // A nonzero result means invalid (positive) or an internal failure (negative), which may come
    // without a collected message.
    if (collected.first) return collected.first;
    return SchemaViolation{0, QStringLiteral("документ не прошел проверку схемы")};
}

}  // namespace poverka::fund
