#include "platform/value/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/value/BinaryPlistReader.h"
#include "platform/value/ValueText.h"

namespace kavlo {

namespace {

// ---- reading XML -------------------------------------------------------------------------

// Set while this thread parses; the SAX hooks below mark it when the document declares an
// entity. libxml2 calls them synchronously from xmlCtxtReadMemory.
thread_local bool* tlSawEntity = nullptr;

void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    if (tlSawEntity) *tlSawEntity = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    if (tlSawEntity) *tlSawEntity = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct ParserCtxtFree {
    void operator()(xmlParserCtxtPtr p) const { xmlFreeParserCtxt(p); }
};
struct DocFree {
    void operator()(xmlDocPtr p) const { xmlFreeDoc(p); }
};

bool isBlank(const xmlChar* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    return true;
}

bool named(const xmlNode* n, const char* name) {
    return n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string nodeName(const xmlNode* n) { return n->name ? reinterpret_cast<const char*>(n->name) : "?"; }

class XmlWalker {
public:
    explicit XmlWalker(const PropertyListLimits& limits) : limits_(limits) {}

    const std::string& failure() const { return failure_; }

    bool document(const xmlNode* root, Value& out) {
        if (!named(root, "plist")) return value(root, 0, out);
        const xmlNode* only = nullptr;
        for (const xmlNode* c = root->children; c; c = c->next) {
            if (!significant(c)) {
                if (!failure_.empty()) return false;
                continue;
            }
            if (only) return fail("<plist> holds more than one value");
            only = c;
        }
        if (!only) return fail("<plist> is empty");
        return value(only, 0, out);
    }

private:
    bool fail(std::string what) {
        if (failure_.empty()) failure_ = std::move(what);
        return false;
    }

    // Elements are significant; blank text, comments and processing instructions are not.
    // Anything else inside a container is refused (failure_ is set).
    bool significant(const xmlNode* c) {
        switch (c->type) {
            case XML_ELEMENT_NODE: return true;
            case XML_TEXT_NODE:
                if (!isBlank(c->content)) fail("text outside a value element");
                return false;
            case XML_COMMENT_NODE:
            case XML_PI_NODE: return false;
            case XML_ENTITY_REF_NODE: fail("an entity reference"); return false;
            default: fail("unexpected content in a container"); return false;
        }
    }

    bool text(const xmlNode* n, std::string& out) {
        for (const xmlNode* c = n->children; c; c = c->next) {
            switch (c->type) {
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    if (c->content) out += reinterpret_cast<const char*>(c->content);
                    break;
                case XML_COMMENT_NODE:
                case XML_PI_NODE: break;
                case XML_ENTITY_REF_NODE: return fail("an entity reference");
                default: return fail(std::string("<").append(nodeName(n)).append("> holds an element"));
            }
        }
        return true;
    }

    bool charge(std::size_t n) {
        if (n > limits_.maxValueBytes || bytesMade_ > limits_.maxValueBytes - n)
            return fail("strings and data exceed " + std::to_string(limits_.maxValueBytes) + " bytes");
        bytesMade_ += n;
        return true;
    }

    bool value(const xmlNode* n, unsigned depth, Value& out) {
        if (++valuesMade_ > limits_.maxObjects)
            return fail("it holds more than " + std::to_string(limits_.maxObjects) + " values");
        if (named(n, "dict") || named(n, "array")) {
            if (depth >= limits_.maxDepth)
                return fail("it nests deeper than " + std::to_string(limits_.maxDepth) + " levels");
            return named(n, "dict") ? dictionary(n, depth, out) : array(n, depth, out);
        }
        const std::string name = nodeName(n);
        if (name == "true" || name == "false") {
            std::string t;
            if (!text(n, t)) return false;
            if (!isBlank(reinterpret_cast<const xmlChar*>(t.c_str()))) return fail("<" + name + "/> is not empty");
            out = Value(name == "true");
            return true;
        }
        // Descriptions never quote the text: it may be a secret.
        std::string t;
        if (name != "string" && name != "integer" && name != "real" && name != "date" && name != "data")
            return fail("<" + name + "> is not a property-list element");
        if (!text(n, t)) return false;
        if (name == "string") {
            if (!charge(t.size())) return false;
            out = Value(std::move(t));
        } else if (name == "integer") {
            auto i = ValueText::parseInteger(t);
            if (!i) return fail("an <integer> is not a 64-bit integer");
            out = Value(*i);
        } else if (name == "real") {
            auto d = ValueText::parseReal(t);
            if (!d) return fail("a <real> is not a number");
            out = Value(*d);
        } else if (name == "date") {
            auto d = ValueText::parseDate(t);
            if (!d) return fail("a <date> is not a date");
            out = Value(*d);
        } else {
            auto d = ValueText::fromBase64(t);
            if (!d) return fail("a <data> is not Base64");
            if (!charge(d->size())) return false;
            out = Value(std::move(*d));
        }
        return true;
    }

    bool array(const xmlNode* n, unsigned depth, Value& out) {
        Array a;
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (!significant(c)) {
                if (!failure_.empty()) return false;
                continue;
            }
            Value item;
            if (!value(c, depth + 1, item)) return false;
            a.push_back(std::move(item));
        }
        out = Value(std::move(a));
        return true;
    }

    bool dictionary(const xmlNode* n, unsigned depth, Value& out) {
        Dictionary d;
        const xmlNode* key = nullptr;
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (!significant(c)) {
                if (!failure_.empty()) return false;
                continue;
            }
            if (!key) {
                if (!named(c, "key")) return fail("<dict> holds <" + nodeName(c) + "> where a <key> belongs");
                key = c;
                continue;
            }
            if (named(c, "key")) return fail("a <key> has no value");
            std::string k;
            if (!text(key, k) || !charge(k.size())) return false;
            Value item;
            if (!value(c, depth + 1, item)) return false;
            d.insert_or_assign(std::move(k), std::move(item));
            key = nullptr;
        }
        if (key) return fail("a <key> has no value");
        out = Value(std::move(d));
        return true;
    }

    const PropertyListLimits& limits_;
    std::size_t valuesMade_ = 0;
    std::size_t bytesMade_ = 0;
    std::string failure_;
};

// libxml2 takes a NUL character for the end of input and ignores what follows; no XML document
// holds one, so refuse it. Checked per code unit of the document's encoding form.
bool holdsNul(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    using namespace std::string_view_literals;
    if (starts("\0\0\xfe\xff"sv) || starts("\xff\xfe\0\0"sv) || starts("\0\0\0<"sv) || starts("<\0\0\0"sv))
        return true;  // UTF-32: not taken
    const bool utf16 = starts("\xfe\xff"sv) || starts("\xff\xfe"sv) || starts("\0<"sv) || starts("<\0"sv);
    if (!utf16) return b.find('\0') != std::string_view::npos;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        if (b[i] == '\0' && b[i + 1] == '\0') return true;
    return false;
}

PlistResult xmlFailure(const std::string& what) {
    PlistResult r;
    r.error = Error::make(kPropertyListErrorDomain, kPropertyListReadCorruptError,
                          "The XML property list couldn\u2019t be read: " + what + ".");
    return r;
}

// ---- writing XML -------------------------------------------------------------------------

bool xmlChar_(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Escapes markup and replaces what XML 1.0 cannot hold (and bytes that are not UTF-8) by U+FFFD.
// A carriage return is written as a reference, since parsers turn a literal one into a line feed.
void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '\r': out += "&#13;"; break;
                default:
                    if (xmlChar_(b)) out.push_back(static_cast<char>(b));
                    else out += kReplacement;
            }
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0, min = 0;
        if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
        else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
        else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8; xmlChar_ refuses the surrogate range.
        if (ok && cp >= min && xmlChar_(cp)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
}

void writeValue(std::string& out, const Value& v, unsigned level) {
    const std::string indent(level, '\t');
    out += indent;
    switch (v.kind()) {
        case Value::Kind::Null: out += "<string></string>\n"; break;
        case Value::Kind::Bool: out += *v.asBool() ? "<true/>\n" : "<false/>\n"; break;
        case Value::Kind::Integer: out += "<integer>" + std::to_string(*v.asInteger()) + "</integer>\n"; break;
        case Value::Kind::Real: out += "<real>" + ValueText::realText(*v.asReal()) + "</real>\n"; break;
        case Value::Kind::String:
            out += "<string>";
            appendEscaped(out, *v.asString());
            out += "</string>\n";
            break;
        case Value::Kind::Date: out += "<date>" + ValueText::dateText(*v.asDate()) + "</date>\n"; break;
        case Value::Kind::Data: {
            // Lines as plistlib writes them: at the element's indentation, narrower when deeper.
            out += "<data>\n";
            const Data& d = *v.asData();
            const std::size_t lineChars = std::max<std::ptrdiff_t>(16, 76 - 8 * static_cast<std::ptrdiff_t>(level));
            const std::size_t chunk = lineChars / 4 * 3;
            for (std::size_t i = 0; i < d.size(); i += chunk) {
                const std::size_t n = std::min(chunk, d.size() - i);
                out += indent;
                out += ValueText::base64(d.data() + i, n);
                out += '\n';
            }
            out += indent + "</data>\n";
            break;
        }
        case Value::Kind::Array: {
            const Array& a = *v.asArray();
            if (a.empty()) {
                out += "<array/>\n";
                break;
            }
            out += "<array>\n";
            for (const Value& item : a) writeValue(out, item, level + 1);
            out += indent + "</array>\n";
            break;
        }
        case Value::Kind::Dictionary: {
            const Dictionary& d = *v.asDictionary();
            if (d.empty()) {
                out += "<dict/>\n";
                break;
            }
            out += "<dict>\n";
            for (const auto& [key, item] : d) {
                out += indent;
                out += "\t<key>";
                appendEscaped(out, key);
                out += "</key>\n";
                writeValue(out, item, level + 1);
            }
            out += indent + "</dict>\n";
            break;
        }
    }
}

}  // namespace

PlistResult PropertyList::parse(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.substr(0, 6) == "bplist") return parseBinary(bytes, limits);
    return parseXML(bytes, limits);
}

PlistResult PropertyList::parseBinary(std::string_view bytes, const PropertyListLimits& limits) {
    return BinaryPlistReader(bytes, limits).read();
}

PlistResult PropertyList::parseXML(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.size() > limits.maxBytes || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return xmlFailure("it is larger than " + std::to_string(limits.maxBytes) + " bytes");
    if (bytes.empty()) return xmlFailure("it is empty");
    if (holdsNul(bytes)) return xmlFailure("it holds a NUL character");
    initLibxml();

    std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return xmlFailure("the XML parser could not be made");
    ctxt->sax->entityDecl = onEntityDecl;
    ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;

    // No network, no DTD loading, no entity substitution, no error output.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    bool sawEntity = false;
    tlSawEntity = &sawEntity;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    tlSawEntity = nullptr;

    if (sawEntity) return xmlFailure("it declares entities");
    if (!doc || !ctxt->wellFormed) {
        std::string what = "it is not well-formed XML";
        if (const xmlError* e = xmlCtxtGetLastError(ctxt.get()); e && e->message) {
            std::string m = e->message;
            while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
            what += " (line " + std::to_string(e->line) + ": " + m + ")";
        }
        return xmlFailure(what);
    }
    if (doc->intSubset && doc->intSubset->entities) return xmlFailure("it declares entities");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return xmlFailure("it has no root element");

    XmlWalker walker(limits);
    PlistResult result;
    if (!walker.document(root, result.value)) return xmlFailure(walker.failure());
    return result;
}

std::string PropertyList::toXML(const Value& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    writeValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

}  // namespace kavlo
