#pragma once

// The XML formatter: writes the signed "qorRequest" envelope of a request and reads answers,
// both driven by the API's definition. Answers are parsed by libxml2 with no network, no DTD,
// no entity declarations and a size cap; their "String" element is read whether it holds the
// answer's elements or their escaped text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KavloWebServices/Private/WSDataFormatter.h"

struct _xmlDoc;
struct _xmlNode;

namespace kws {

class XMLDataFormatter : public WSDataFormatter {
public:
    XMLDataFormatter(int dataFormat, std::optional<std::string> clientKey);
    ~XMLDataFormatter() override;

    // Writes the request document; false when an element that may not be missing is missing
    // (error() tells which), and then no document is kept.
    bool formatData(const WSObjectDictionary& input) override;
    // The envelope text of the written document, or none.
    std::optional<std::string> serialize() override;
    // Parses the answer into a document, or sets error() (code 9 for server pages) and keeps none.
    void deserializeData(std::string_view bytes) override;
    // deserializeData, then reads the document into outputData(); true when it holds an entry.
    bool deformatData(std::string_view bytes) override;

    // The serialised request document (declaration, line break, "Request", line break).
    std::optional<std::string> documentText() const;
    bool hasInputXml() const { return static_cast<bool>(inputXml_); }
    bool hasOutputXml() const { return static_cast<bool>(outputXml_); }

    // An indented copy of an XML text, or none when it does not parse.
    static std::optional<std::string> prettyPrintXML(std::string_view text);

    // The fixed documents that stand in for server error pages.
    static constexpr const char* kInternalServerErrorDocument =
        "<qorResponse><Status><code>500</code><message>Internal Server Error</message></Status></qorResponse>";
    static constexpr const char* kNotFoundDocument =
        "<qorResponse><Status><code>404</code><message>Not Found</message></Status></qorResponse>";

private:
    struct DocFree {
        void operator()(_xmlDoc* doc) const;
    };
    using DocPtr = std::unique_ptr<_xmlDoc, DocFree>;

    bool xmlWithDefinition(const kavlo::Dictionary& layout, const WSObject& data, _xmlNode* parent, int depth);
    bool validateKey(std::string_view key, _xmlNode* parent);
    WSObjectDictionary xmlNode(_xmlNode* first, const kavlo::Dictionary* layout, bool arrayItem,
                               std::string_view parentName, int depth);
    void failValidation(std::string path);
    bool isBackground() const;

    DocPtr inputXml_;
    DocPtr outputXml_;
    DocPtr innerXml_;              // the answer's "String" text, parsed
    _xmlNode* content_ = nullptr;  // the element whose children are the answer's elements
};

}  // namespace kws
