#include "KavloWebServices/Private/XMLDataFormatter.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KavloWebServices/Private/XMLAdditions.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

namespace kws {

namespace {

// Nesting of records and lists a request may have; deeper means a record holds itself.
constexpr int kMaxWriteDepth = 64;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// ---- declared kinds ----------------------------------------------------------------------------

enum class DeclaredKind { List, Dictionary, Record, Number, Data, Text };

DeclaredKind kindOf(const kavlo::Value* declared) {
    if (!declared) return DeclaredKind::Text;
    if (declared->isArray()) return DeclaredKind::List;
    if (declared->isDictionary()) return DeclaredKind::Dictionary;
    const std::string* s = declared->asString();
    if (!s) return DeclaredKind::Text;
    if (*s == "NSNumber" || *s == "NSDecimalNumber") return DeclaredKind::Number;
    if (*s == "NSData") return DeclaredKind::Data;
    if (WSDataType::isRecordClass(*s)) return DeclaredKind::Record;
    return DeclaredKind::Text;
}

const kavlo::Dictionary* itemLayout(const kavlo::Value* declared) {
    const kavlo::Array* a = declared ? declared->asArray() : nullptr;
    if (!a || a->empty()) return nullptr;
    return a->front().asDictionary();
}

const kavlo::Value* declaredType(const kavlo::Dictionary* layout, std::string_view key) {
    if (!layout) return nullptr;
    auto it = layout->find(key);
    return it == layout->end() ? nullptr : &it->second;
}

// ---- text --------------------------------------------------------------------------------------

// Text that XML 1.0 can carry: valid UTF-8 of allowed characters; anything else becomes U+FFFD.
std::string xmlSafeText(std::string_view in) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        }
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and characters XML does not allow.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && cp < kMin[len]) ok = false;
        if (ok) {
            bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
            if (!allowed) ok = false;
        }
        if (!ok) {
            out += kReplacement;
            i += 1;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

bool isValidUtf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > in.size()) return false;
        std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

// XML's white space.
constexpr std::string_view kXMLSpace = " \t\r\n";

// Plain decimal numbers: an optional sign, digits, an optional decimal part.
WSObject readNumber(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++intDigits;
    bool point = false;
    if (i < text.size() && text[i] == '.') {
        point = true;
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fracDigits;
    }
    if (i != text.size() || intDigits + fracDigits == 0) return WSObject(0L);
    if (!point) {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && end == text.c_str() + text.size()) return WSObject(v);
    }
    return WSObject(std::strtod(text.c_str(), nullptr));
}

// ---- hardened parsing --------------------------------------------------------------------------

// Set while this thread parses; the SAX hooks mark a document that declares a DTD or entities.
thread_local bool* tlRefused = nullptr;

void refuse(void* ctx) {
    if (tlRefused) *tlRefused = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
void onInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); }
void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { refuse(ctx); }
void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); }

struct CtxtFree {
    void operator()(xmlParserCtxtPtr p) const { xmlFreeParserCtxt(p); }
};

xmlDocPtr parseHardened(std::string_view text, int extraOptions = 0) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    initLibxml();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return nullptr;
    ctxt->sax->internalSubset = onInternalSubset;
    ctxt->sax->entityDecl = onEntityDecl;
    ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;
    // No network, no DTD loading, no entity substitution, no error output.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions;
    bool refused = false;
    tlRefused = &refused;
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
    tlRefused = nullptr;
    if (doc && (refused || !ctxt->wellFormed || doc->intSubset || !xmlDocGetRootElement(doc))) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

xmlNodePtr firstElementChild(xmlNodePtr node) {
    for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) return c;
    }
    return nullptr;
}

std::string nodeContent(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? C(content) : "";
    if (content) xmlFree(content);
    return out;
}

}  // namespace

void XMLDataFormatter::DocFree::operator()(_xmlDoc* doc) const {
    if (doc) xmlFreeDoc(doc);
}

XMLDataFormatter::XMLDataFormatter(int dataFormat, std::optional<std::string> clientKey)
    : WSDataFormatter(dataFormat, std::move(clientKey)) {
    initLibxml();
}

XMLDataFormatter::~XMLDataFormatter() = default;

bool XMLDataFormatter::isBackground() const {
    return apiDefinition_ && apiDefinition_->apiName() && WebServiceIODef::isBackgroundApi(*apiDefinition_->apiName());
}

// ---- writing -----------------------------------------------------------------------------------

bool XMLDataFormatter::formatData(const WSObjectDictionary& input) {
    inputData_ = input;
    inputXml_.reset();
    error_.reset();
    DocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) return false;
    xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X("Request"), nullptr);
    if (!root) return false;
    xmlDocSetRootElement(doc.get(), root);
    if (apiDefinition_ && apiDefinition_->inputDef()) {
        if (!xmlWithDefinition(*apiDefinition_->inputDef(), WSObject(input), root, 0)) return false;
    }
    inputXml_ = std::move(doc);
    kavlo::log::verbose("XMLDataFormatter: formatted request for ",
                        apiDefinition_ && apiDefinition_->apiName() ? *apiDefinition_->apiName() : std::string());
    return true;
}

void XMLDataFormatter::failValidation(std::string path) {
    error_ =
        kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorRequestInvalid,
                           std::string(ErrorValidatingRequest) + " : " + XMLAdditions::replaceAll(path, "~", " - "));
}

bool XMLDataFormatter::validateKey(std::string_view key, _xmlNode* parent) {
    std::string parentName = parent && parent->name ? C(parent->name) : "";
    std::string path = parentName == "root" ? std::string(key) : parentName + "~" + std::string(key);
    if (apiDefinition_ && apiDefinition_->validateKey(path)) return true;
    if (!apiDefinition_) return true;
    failValidation(path);
    return false;
}

bool XMLDataFormatter::xmlWithDefinition(const kavlo::Dictionary& layout, const WSObject& data, _xmlNode* parent,
                                         int depth) {
    const WSObjectDictionary* values = data.asDictionary();
    if (!values) return true;
    std::string parentName = parent->name ? C(parent->name) : "";
    if (depth > kMaxWriteDepth) {
        failValidation(parentName);
        return false;
    }

    // Keys in the layout's order, except that "Session" goes first under the root: the first
    // "<token>" of the document keys the checksum, and it must be the session's.
    std::vector<const std::pair<const std::string, kavlo::Value>*> keys;
    if (depth == 0) {
        auto session = layout.find("Session");
        if (session != layout.end()) keys.push_back(&*session);
    }
    for (const auto& entry : layout) {
        if (depth == 0 && entry.first == "Session") continue;
        keys.push_back(&entry);
    }

    for (const auto* entry : keys) {
        const std::string& key = entry->first;
        const kavlo::Value& declared = entry->second;
        std::string name = apiDefinition_ ? apiDefinition_->inputMappingForKey(key, parentName) : key;
        auto found = values->find(key);
        const WSObject value = found == values->end() ? WSObject() : found->second;
        if (value.isMissing()) {
            if (!validateKey(key, parent)) return false;
            continue;
        }
        if (xmlValidateName(X(name.c_str()), 0) != 0) {
            failValidation(parentName + "~" + key);
            return false;
        }
        xmlNodePtr element = xmlNewChild(parent, nullptr, X(name.c_str()), nullptr);
        if (!element) return false;
        DeclaredKind kind = kindOf(&declared);
        if (kind == DeclaredKind::List) xmlNewProp(element, X("type"), X("array"));

        switch (kind) {
            case DeclaredKind::Dictionary: break;
            case DeclaredKind::List: {
                const kavlo::Dictionary* items = itemLayout(&declared);
                const WSObjectArray* list = value.asArray();
                if (!items || !list) break;
                for (const WSObject& item : *list) {
                    if (!xmlWithDefinition(*items, item, element, depth + 1)) return false;
                }
                break;
            }
            case DeclaredKind::Record: {
                auto definition = WSDataType::dictionaryForClass(*declared.asString());
                if (!definition) break;
                std::vector<std::string> names;
                for (const auto& [property, type] : *definition) names.push_back(property);
                WSObjectDictionary fields;
                if (RecordPtr record = value.asRecord()) {
                    fields = record->dictionaryWithKeys(names);
                } else if (const WSObjectDictionary* d = value.asDictionary()) {
                    fields = *d;
                } else {
                    break;
                }
                if (!xmlWithDefinition(*definition, WSObject(std::move(fields)), element, depth + 1)) return false;
                break;
            }
            default: {
                std::string text;
                if (const WSNumber* n = value.asNumber()) {
                    text = n->text();
                    if (isBackground()) {
                        const char* type = n->type == WSNumber::Type::Int32    ? "integer"
                                           : n->type == WSNumber::Type::Float  ? "float"
                                           : n->type == WSNumber::Type::Double ? "double"
                                                                               : nullptr;
                        if (type) xmlNewProp(element, X("type"), X(type));
                    }
                } else if (const kavlo::Data* bytes = value.asData()) {
                    text = kavlo::crypto::base64Encode(kavlo::crypto::ByteView(bytes->data(), bytes->size()));
                } else if (const std::string* s = value.asString()) {
                    text = xmlSafeText(*s);
                }
                // Raw text: libxml2 escapes it once when the document is written.
                if (!text.empty()) xmlNodeAddContent(element, X(text.c_str()));
                break;
            }
        }
    }
    return true;
}

std::optional<std::string> XMLDataFormatter::documentText() const {
    if (!inputXml_) return std::nullopt;
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(inputXml_.get(), &mem, &size, "UTF-8", 0);
    if (!mem) return std::nullopt;
    std::string text(C(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    return text;
}

std::optional<std::string> XMLDataFormatter::serialize() {
    std::optional<std::string> document = documentText();
    if (!document) return std::nullopt;
    const std::string& t = *document;
    std::string key = settings_.placeholderKey;
    std::size_t open = t.find("<token>");
    if (open != std::string::npos) {
        std::size_t start = open + std::strlen("<token>");
        std::size_t close = t.find("</token>", start);
        if (close != std::string::npos) key = t.substr(start, close - start);
    }
    std::size_t gt = t.find('>');
    std::string inner = gt == std::string::npos ? std::string() : t.substr(gt + 1);
    std::string message = key + inner + clientKey_.value_or("");
    std::string checksum = XMLAdditions::HMACSHA256(message, key);
    return "<qorRequest><String>" + inner + "</String><Checksum>" + checksum + "</Checksum></qorRequest>";
}

// ---- reading -----------------------------------------------------------------------------------

void XMLDataFormatter::deserializeData(std::string_view bytes) {
    outputXml_.reset();
    innerXml_.reset();
    content_ = nullptr;
    error_.reset();
    std::string api = apiDefinition_ && apiDefinition_->apiName() ? *apiDefinition_->apiName() : std::string();
    kavlo::log::verbose("XMLDataFormatter: answer for ", api, ", ", bytes.size(), " bytes");
    if (bytes.size() > settings_.maxAnswerBytes) {
        kavlo::log::warn("XMLDataFormatter: answer for ", api, " is over ", settings_.maxAnswerBytes, " bytes");
        return;
    }
    std::size_t zero = bytes.find('\0');
    std::string text(zero == std::string_view::npos ? bytes : bytes.substr(0, zero));
    if (!isValidUtf8(text)) return;

    if (text.find("<html>") != std::string::npos) {
        error_ = kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorServerPage, kWSServerUnreachableText);
        return;
    }
    if (text.find("Internal Server Error") != std::string::npos || text.find("<code>500</code>") != std::string::npos)
        text = kInternalServerErrorDocument;
    if (text.find("404") != std::string::npos && text.find("<error>Not Found</error>") != std::string::npos)
        text = kNotFoundDocument;
    // The server's line ends are no part of any value: its "&#xD;" and "&#xA;" and its carriage
    // returns go, as the answer's text stands (an escaped reference inside the "String" text
    // is the value's own).
    text = XMLAdditions::stringByStrippingCRNL(text);
    std::size_t wrong = kavlo::ascii::lowercased(text).rfind("something went wrong");
    if (wrong != std::string::npos && wrong > 0) {
        error_ = kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorServerPage, kWSServerWentWrongText);
        return;
    }

    DocPtr doc(parseHardened(text));
    if (!doc) return;
    xmlNodePtr content = xmlDocGetRootElement(doc.get());

    // The answer's elements sit directly in its "String": as elements, or as their escaped
    // text. Without a "String" they are the root's own children.
    xmlNodePtr string = nullptr;
    for (xmlNodePtr c = content->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X("String")) == 0) {
            string = c;
            break;
        }
    }
    if (string) {
        content = string;
        if (!firstElementChild(string)) {
            std::string inner = nodeContent(string);
            std::string_view t = inner;
            t = kavlo::ascii::trimLeading(t, kXMLSpace);
            if (t.substr(0, 5) == "<?xml") {
                std::size_t end = t.find("?>");
                t = end == std::string_view::npos ? std::string_view() : t.substr(end + 2);
            }
            if (!t.empty()) {
                if (t.size() > settings_.maxAnswerBytes) return;
                std::string wrapped = "<String>" + std::string(t) + "</String>";
                innerXml_.reset(parseHardened(wrapped));
                if (!innerXml_) return;
                content = xmlDocGetRootElement(innerXml_.get());
            }
        }
    }
    content_ = content;
    outputXml_ = std::move(doc);
}

bool XMLDataFormatter::deformatData(std::string_view bytes) {
    outputData_.clear();
    deserializeData(bytes);
    if (!outputXml_ || !content_) return false;
    const kavlo::Dictionary* layout =
        apiDefinition_ && apiDefinition_->outputDef() ? &*apiDefinition_->outputDef() : nullptr;
    xmlNodePtr first = content_->children;
    outputData_ = first ? xmlNode(first, layout, false, "response", 0) : WSObjectDictionary();
    return !outputData_.empty();
}

WSObjectDictionary XMLDataFormatter::xmlNode(_xmlNode* first, const kavlo::Dictionary* layout, bool arrayItem,
                                             std::string_view parentName, int depth) {
    WSObjectDictionary result;
    if (!layout) return result;
    for (xmlNodePtr node = first; node; node = arrayItem ? nullptr : node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        std::string name = C(node->name);
        std::string key = apiDefinition_ ? apiDefinition_->outputMappingForKey(name, parentName) : name;
        const kavlo::Value* declared = declaredType(layout, key);
        switch (kindOf(declared)) {
            case DeclaredKind::Dictionary: break;
            case DeclaredKind::List: {
                const kavlo::Dictionary* items = itemLayout(declared);
                WSObjectArray list;
                for (xmlNodePtr child = node->children; child; child = child->next) {
                    if (child->type != XML_ELEMENT_NODE) continue;
                    std::string childKey =
                        apiDefinition_ ? apiDefinition_->outputMappingForKey(C(child->name), name) : C(child->name);
                    if (childKey == "text") continue;
                    WSObjectDictionary item = xmlNode(child, items, true, name, depth + 1);
                    auto it = item.find(childKey);
                    if (it != item.end()) list.push_back(it->second);
                }
                result[name] = WSObject(std::move(list));
                break;
            }
            case DeclaredKind::Record: {
                RecordPtr record = WSDataType::create(*declared->asString());
                if (!record) break;
                auto definition = WSDataType::dictionaryForClass(*declared->asString());
                if (definition && node->children) {
                    record->initObjectFromDictionary(xmlNode(node->children, &*definition, false, name, depth + 1));
                }
                result[key] = WSObject(record);
                break;
            }
            default: {
                std::string text;
                if (!firstElementChild(node) && node->children &&
                    (node->children->type == XML_TEXT_NODE || node->children->type == XML_CDATA_SECTION_NODE)) {
                    text = nodeContent(node->children);
                }
                if (text == "true") text = "1";
                if (text == "false") text = "0";
                const std::string* type = declared ? declared->asString() : nullptr;
                if (type && (*type == "NSNumber" || *type == "NSDecimalNumber")) {
                    result[key] = readNumber(text);
                } else if (type && *type == "NSData") {
                    auto bytes = kavlo::crypto::base64Decode(text);
                    result[key] = WSObject(bytes ? std::move(*bytes) : kavlo::Data());
                } else {
                    // libxml2 has decoded the element's entities once; decoding again would
                    // change values that hold "&amp;" or "&lt;" as text.
                    result[key] = WSObject(std::move(text));
                }
                break;
            }
        }
    }
    return result;
}

std::optional<std::string> XMLDataFormatter::prettyPrintXML(std::string_view text) {
    DocPtr doc(parseHardened(text, XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA));
    if (!doc) return std::nullopt;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return std::nullopt;
    xmlNodeDump(buffer, doc.get(), xmlDocGetRootElement(doc.get()), 0, 1);
    std::string out(C(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    std::string_view t = out;
    t = kavlo::ascii::trim(t, kXMLSpace);
    return std::string(t);
}

}  // namespace kws
