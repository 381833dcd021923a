// Byte-level checks of the five page documents compiled into the program.
#include "pages/pages.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::pages {
namespace {

/// True when `text` is well-formed UTF-8: no overlong forms, surrogates or code points past
/// U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    // The lowest code point that needs this many bytes. A decoded value below it means an overlong
    // form: C0 AF decodes to 0x2F, which is under 0x80.
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // The mask keeps only the payload bits of the lead byte; the rest of the code point comes
      // from the continuation bytes.
      length = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      // Reached by a continuation byte (0x80 to 0xBF) with no lead before it, and by 0xF8 to 0xFF,
      // which no sequence starts with.
      return false;
    }
    // Comparing with the bytes left keeps the reads of text[i + k] in range. The subtraction
    // cannot wrap because i is below the size here.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC, the euro sign.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < smallest || code_point > 0x10FFFF) return false;
    // The surrogate range passes the length check, so it needs its own test: ED A0 80 decodes to
    // 0xD800.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// Tests the checker itself, since the page tests rely on it to notice bad bytes.
TEST(Utf8CheckTest, TellsWellFormedFromMalformed) {
  EXPECT_TRUE(is_valid_utf8("Velmar\xC3\xADn \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

/// One element of a document: its tag name, its attributes and, for script, style, title and
/// noscript, the raw text up to the closing tag.
struct Element {
  std::string name;
  // Names keep the case of the document. If an attribute is repeated, the last value wins, because
  // each one is assigned over the former.
  std::map<std::string, std::string> attributes;
  std::string text;
};

/// Lists the start tags of a simple, well-formed document in order. Enough for our own pages:
/// double-quoted or bare attributes, no comments, raw text only in the elements named above.
std::vector<Element> scan_elements(std::string_view document) {
  std::vector<Element> elements;
  std::size_t pos = 0;
  while ((pos = document.find('<', pos)) != std::string_view::npos) {
    ++pos;
    // Closing tags and the doctype are passed over; the next search continues just after their
    // "<".
    if (pos < document.size() && (document[pos] == '/' || document[pos] == '!')) continue;
    Element element;
    while (pos < document.size() && std::isalnum(static_cast<unsigned char>(document[pos]))) {
      element.name += document[pos++];
    }
    while (pos < document.size() && document[pos] != '>') {
      if (std::isspace(static_cast<unsigned char>(document[pos]))) {
        ++pos;
        continue;
      }
      const std::size_t name_end = document.find_first_of("= >", pos);
      // The element being read is dropped along with the rest of the document, so a cut tag shows
      // up as a missing element.
      if (name_end == std::string_view::npos) return elements;  // cut short
      std::string name(document.substr(pos, name_end - pos));
      pos = name_end;
      std::string value;
      if (document[pos] == '=') {
        // The value starts two characters after the "=", past the opening quote. For lang="sk"
        // with "=" at offset 0, the closing quote is at 4 and the value has 4 - 0 - 2 = 2
        // characters.
        const std::size_t value_end = document.find('"', pos + 2);
        if (value_end == std::string_view::npos) return elements;  // cut short
        value = document.substr(pos + 2, value_end - pos - 2);
        pos = value_end + 1;
      }
      element.attributes[name] = value;
    }
    ++pos;
    if (element.name == "script" || element.name == "style" || element.name == "title" ||
        element.name == "noscript") {
      // Raw text is taken whole so that a "<" inside a script or noscript is not read as a tag.
      // The scan resumes at the closing tag, which the check for "/" then passes over. With no
      // closing tag, the text runs to the end of the document and the scan stops.
      const std::size_t end = document.find("</" + element.name + ">", pos);
      element.text = document.substr(pos, end - pos);
      pos = end;
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

/// Replaces every run of whitespace by one space and trims both ends, as a browser shows text.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters for the accented letters: their UTF-8 bytes may be negative as char, and
    // isspace is undefined for such values.
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A space is added only after text, which drops leading whitespace and merges runs. At most
      // one space can be left at the end, so a single pop_back below finishes the trim.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

/// RFC 3986 5.2.4: removes "." and ".." segments from a path.
std::string remove_dot_segments(std::string input) {
  std::string output;
  // Every branch shortens the input, so the loop ends. Whole segments move from the front of input
  // to output, and ".." takes the last one back.
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Leaves the "/" that starts the next segment: "/../g" becomes "/g", and a final "/.."
      // becomes "/", which keeps the trailing slash of a directory.
      input = "/" + input.substr(input.size() == 3 ? 3 : 4);
      const std::size_t last = output.rfind('/');
      // Drops the last segment together with its slash, so "/b/c" becomes "/b". With an empty
      // output nothing is removed, which is why extra ".." segments stop at the root.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search starts at 1 to skip the slash that opens the segment. Names such as "..g" or
      // "g." end up here too, because the branches above match only whole dot segments.
      const std::size_t next = input.find('/', 1);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

/// RFC 3986 5.2.2 for the references our pages use: a path (no scheme, authority, query or
/// fragment) resolved against the absolute path of the page that holds it.
std::string resolve_path_reference(std::string_view base_path, std::string_view reference) {
  if (reference.starts_with("/")) return remove_dot_segments(std::string(reference));
  // RFC 3986 5.2.3: merge with everything of the base path up to its last "/".
  const std::string base_directory(base_path.substr(0, base_path.rfind('/') + 1));
  // For "/b/c/d;p" the directory is "/b/c/", so "../g" merges to "/b/c/../g" and reduces to
  // "/b/g". If the base has no slash, rfind gives npos, adding 1 wraps it to 0 and the directory
  // is empty.
  return remove_dot_segments(base_directory + std::string(reference));
}

TEST(ReferenceResolutionTest, FollowsTheExamplesOfRfc3986) {
  // RFC 3986 5.4 against the base path /b/c/d;p.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "/b/c/g"},    {"./g", "/b/c/g"},    {"g/", "/b/c/g/"},     {"/g", "/g"},
      {".", "/b/c/"},     {"./", "/b/c/"},      {"..", "/b/"},         {"../", "/b/"},
      {"../g", "/b/g"},   {"../..", "/"},       {"../../g", "/g"},     {"../../../g", "/g"},
      {"/./g", "/g"},     {"/../g", "/g"},      {"g.", "/b/c/g."},     {"..g", "/b/c/..g"},
      {"./../g", "/b/g"}, {"./g/.", "/b/c/g/"}, {"g/./h", "/b/c/g/h"}, {"g/../h", "/b/c/h"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_path_reference("/b/c/d;p", reference), expected) << reference;
  }
}

/// What each page is and how it is reached.
struct PageCase {
  // Also becomes the name of the test instance, so it must be unique and hold only letters, digits
  // and underscores.
  const char* label;
  std::string_view document;
  // The path the page is served under. Relative references resolve against it, so the route
  // decides which files the page loads.
  const char* route;
  const char* lang;
  const char* body_class;
  // The import path exactly as the module script writes it. One test looks for this text, another
  // resolves it and compares the file name.
  const char* component_reference;
  bool has_compatibility_alert;
  bool has_loading_indicators;
};

/// Names the page in test output instead of dumping its bytes.
void PrintTo(const PageCase& page, std::ostream* out) { *out << page.label; }

// A new page needs only a row here to go through all the parameterized tests. The root page names
// its component by an absolute path, the others by a path relative to their route.
const PageCase PAGE_CASES[] = {
    {"ROOT_PAGE", ROOT_PAGE, "/", "sk", "text-xl m-10", "/assets/components/App.js", true, false},
    {"M_SK8_PAGE", M_SK8_PAGE, "/assets/m_sk8", "sk", "text-xl", "./components/AppM8sk.js", false,
     false},
    {"M_EN8_PAGE", M_EN8_PAGE, "/assets/m_en8", "en", "text-xl", "./components/AppM8en.js", false,
     false},
    {"SK8_PAGE", SK8_PAGE, "/assets/sk8", "sk", "text-xl", "./components/App8Sk.js", false, true},
    {"EN8_PAGE", EN8_PAGE, "/assets/en8", "sk", "text-xl", "./components/App8En.js", false, true},
};

// Searched for byte for byte, so a change of spacing or punctuation in the page must be repeated
// here.
constexpr std::string_view COMPATIBILITY_ALERT =
    "alert(\"Please use compatible browser Chrome or Firefox v124+ Prosím použite kompatibilný "
    "prehliadač Chrome alebo Firefox v124+\");";

// Written with single spaces because the page text is compared after its whitespace is collapsed.
constexpr std::string_view NOSCRIPT_TEXT =
    "Aplikácia potrebuje povolený Javascript v tomto prehliadači, inak nefunguje. (App needs "
    "allowed Javascript in this browser, otherwise it will not work.)";

/// The URLs a page loads, as written in the document.
struct PageReferences {
  std::string icon;
  std::string framework_global;
  std::string style_script;
  // The URL that the import map gives for the bare name "vue".
  std::string framework_module;
  std::string root_component;
};

// Holds the scanned elements of the page under test. GoogleTest makes a new fixture object for
// each test and page, so changes to elements_ never reach another test.
class PageTest : public testing::TestWithParam<PageCase> {
 protected:
  void SetUp() override { elements_ = scan_elements(GetParam().document); }

  /// The first element with this name and, when given, this attribute value.
  const Element* find(std::string_view name, std::string_view attribute = {},
                      std::string_view value = {}) const {
    for (const Element& element : elements_) {
      if (element.name != name) continue;
      if (attribute.empty()) return &element;
      const auto it = element.attributes.find(std::string(attribute));
      if (it != element.attributes.end() && it->second == value) return &element;
    }
    // Callers must check for null before using the result, or have already established that the
    // element is present.
    return nullptr;
  }

  // The pointers returned by find refer into this vector and stay valid only while it is not
  // resized.
  std::vector<Element> elements_;
};

/// Pulls the five URLs out of a page; nothing when one is missing.
std::optional<PageReferences> references_of(std::string_view document) {
  PageReferences refs;
  const std::vector<Element> elements = scan_elements(document);
  std::vector<std::string> script_sources;
  std::string import_map;
  std::string module_script;
  for (const Element& element : elements) {
    // A missing attribute reads as an empty string, so inline scripts are not counted among the
    // script sources below.
    const auto attr = [&](const char* name) {
      const auto it = element.attributes.find(name);
      return it == element.attributes.end() ? std::string() : it->second;
    };
    if (element.name == "link" && attr("rel") == "icon") refs.icon = attr("href");
    if (element.name == "script" && !attr("src").empty()) script_sources.push_back(attr("src"));
    if (element.name == "script" && attr("type") == "importmap") import_map = element.text;
    if (element.name == "script" && attr("type") == "module") module_script = element.text;
  }
  // The two external scripts are told apart only by position, the framework first and the style
  // script second. Another count would make the positions meaningless, so the result is empty
  // then.
  if (script_sources.size() != 2) return std::nullopt;
  refs.framework_global = script_sources[0];
  refs.style_script = script_sources[1];
  std::smatch match;
  // The raw strings use the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  if (!std::regex_search(import_map, match, std::regex(R"re("vue"\s*:\s*"([^"]*)")re"))) {
    return std::nullopt;
  }
  // Copied out before match is used again: it refers into the searched string, and the next search
  // overwrites it.
  refs.framework_module = match[1];
  if (!std::regex_search(module_script, match,
                         std::regex(R"re(import\s+App\s+from\s+"([^"]*)"\s*;)re"))) {
    return std::nullopt;
  }
  refs.root_component = match[1];
  return refs;
}

TEST_P(PageTest, IsUtf8StartingWithTheHtml5Doctype) {
  const PageCase& page = GetParam();
  EXPECT_TRUE(is_valid_utf8(page.document));
  EXPECT_TRUE(page.document.starts_with("<!DOCTYPE html>\n"));
  // Needs its own check because a NUL byte is valid UTF-8 and would pass the first expectation.
  EXPECT_EQ(page.document.find('\0'), std::string_view::npos);
  EXPECT_EQ(page.document.find("@VELMARIN_"), std::string_view::npos) << "placeholder left";
}

TEST_P(PageTest, DeclaresLanguageAndBodyClass) {
  const PageCase& page = GetParam();
  // Stops the test here when nothing was scanned, since the next lines read element 0.
  ASSERT_FALSE(elements_.empty());
  EXPECT_EQ(elements_[0].name, "html");
  // Indexing the map yields an empty string if lang is absent, so the test fails with a plain
  // mismatch instead of an exception.
  EXPECT_EQ(elements_[0].attributes["lang"], page.lang);
  const Element* body = find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->attributes.at("class"), page.body_class);
}

TEST_P(PageTest, TitleNamesProductWebSiteAndEmail) {
  const Element* title = find("title");
  ASSERT_NE(title, nullptr);
  const std::regex format(
      R"(Velmarín Free 8 - https?://[^\s<>&"]+ - [^\s@<>&"]+@[^\s@<>&"]+\.\w+)");
  // The whole title must match, so text before the product name or after the address fails.
  EXPECT_TRUE(std::regex_match(title->text, format)) << title->text;
  // Every page carries the same title.
  for (const Element& root_element : scan_elements(ROOT_PAGE)) {
    // Scans the root page again because elements_ holds only the page under test. For the root
    // page itself, this compares the title with itself.
    if (root_element.name == "title") {
      EXPECT_EQ(title->text, root_element.text);
    }
  }
}

TEST_P(PageTest, KeepsTheElementsInOrder) {
  const PageCase& page = GetParam();
  // Each entry: tag name, then the attribute that tells it from its siblings.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"html", "lang=" + std::string(page.lang)},
      {"head", ""},
      {"meta", "charset=UTF-8"},
      {"meta", "name=viewport"},
      {"title", ""},
      {"link", "rel=icon"},
  };
  // Optional elements are added at their place in the document, so the list stays in page order. A
  // page with neither has 13 elements; an alert or a style adds one.
  if (page.has_compatibility_alert) expected.push_back({"script", "inline"});
  expected.push_back({"script", "src"});
  expected.push_back({"script", "src"});
  expected.push_back({"script", "type=importmap"});
  if (page.has_loading_indicators) expected.push_back({"style", ""});
  expected.push_back({"body", "class=" + std::string(page.body_class)});
  expected.push_back({"noscript", "style=color:red;"});
  expected.push_back({"div", "id=app"});
  expected.push_back({"script", "type=module"});

  // Fatal because the loop indexes elements_ by the expected count. It also catches additional
  // start tags, which comparing the listed ones alone would miss.
  ASSERT_EQ(elements_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Element& element = elements_[i];
    const auto& [name, tell] = expected[i];
    EXPECT_EQ(element.name, name) << "element " << i;
    // "inline" and "src" are markers without "="; other entries are empty or an attribute and its
    // value.
    if (tell == "inline") {
      EXPECT_TRUE(element.attributes.empty()) << "element " << i;
    } else if (tell == "src") {
      EXPECT_TRUE(element.attributes.contains("src")) << "element " << i;
    } else if (!tell.empty()) {
      // Splits at the first "=": "style=color:red;" gives the name "style" and the value
      // "color:red;".
      const std::size_t eq = tell.find('=');
      const auto it = element.attributes.find(tell.substr(0, eq));
      ASSERT_NE(it, element.attributes.end()) << "element " << i << " lacks " << tell;
      EXPECT_EQ(it->second, tell.substr(eq + 1)) << "element " << i;
    }
  }
  EXPECT_EQ(find("meta", "name", "viewport")->attributes.at("content"),
            "width=device-width, initial-scale=1.0");
  EXPECT_EQ(find("link", "rel", "icon")->attributes.at("type"), "image/x-icon");
  EXPECT_TRUE(find("div", "id", "app")->text.empty());
}

TEST_P(PageTest, ShowsTheCompatibilityAlertOnlyOnTheRootPage) {
  const PageCase& page = GetParam();
  const std::size_t alert = page.document.find(COMPATIBILITY_ALERT);
  // Works both ways: the alert must be present where the flag is set and absent elsewhere.
  EXPECT_EQ(alert != std::string_view::npos, page.has_compatibility_alert);
  if (alert != std::string_view::npos) {
    // The alert runs before any library is requested.
    EXPECT_LT(alert, page.document.find("vue.global.js"));
  }
}

TEST_P(PageTest, NoscriptAsksForJavascriptInBothLanguages) {
  const Element* noscript = find("noscript");
  ASSERT_NE(noscript, nullptr);
  // Collapsing first lets the page wrap and indent this text freely without failing the test.
  EXPECT_EQ(collapse_whitespace(noscript->text), NOSCRIPT_TEXT);
}

TEST_P(PageTest, ImportMapMapsOnlyTheFramework) {
  const Element* import_map = find("script", "type", "importmap");
  ASSERT_NE(import_map, nullptr);
  // Must cover the whole text of the import map. A second entry would need a comma after the
  // first, which the pattern does not allow, while whitespace between the tokens is free.
  const std::regex one_entry(
      R"re(\s*\{\s*"imports"\s*:\s*\{\s*"vue"\s*:\s*"[^"]+"\s*\}\s*\}\s*)re");
  EXPECT_TRUE(std::regex_match(import_map->text, one_entry)) << import_map->text;
}

TEST_P(PageTest, ModuleScriptStartsTheApplicationWithBothHandlers) {
  const PageCase& page = GetParam();
  const Element* module = find("script", "type", "module");
  ASSERT_NE(module, nullptr);
  const std::string& code = module->text;
  // The steps must come in this order.
  const std::vector<std::string> steps = {
      R"(import { createApp } from "vue";)",
      R"(import App from ")" + std::string(page.component_reference) + R"(";)",
      "createApp(App)",
      "app.config.throwUnhandledErrorInProduction = true;",
      "app.config.errorHandler = (err, instance, info) =>",
      R"(const report = "Velmarin 8 reports: " + String(err);)",
      "console.error(report);",
      "alert(report);",
      "app.config.warnHandler = (msg, instance, trace) =>",
      R"(alert("Velmarin 8 reports: " + msg);)",
      R"(app.mount("#app");)",
  };
  std::size_t pos = 0;
  for (const std::string& step : steps) {
    // The search starts after the previous step, so text that also occurs earlier in the script
    // cannot satisfy a later step.
    const std::size_t found = code.find(step, pos);
    // Must be fatal, because adding the step's size to npos would wrap around and restart the
    // search near the beginning.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
    pos = found + step.size();
  }
  // The warning handler only alerts: nothing goes to the console after the error handler's line.
  EXPECT_EQ(code.find("console.", code.find("warnHandler")), std::string::npos);
}

TEST_P(PageTest, LoadingIndicatorsOnlyWhereTheComponentsUseThem) {
  const PageCase& page = GetParam();
  const Element* style = find("style");
  // Fails if a page has the style without needing it, as well as if it lacks one it needs.
  ASSERT_EQ(style != nullptr, page.has_loading_indicators);
  if (style == nullptr) return;
  for (const char* name : {"lds-grid", "lds-heart", "lds-facebook"}) {
    // The name must be followed directly by " {", so a rule for a descendant, such as ".lds-grid
    // div {", does not count as the rule for the indicator itself.
    EXPECT_NE(style->text.find("." + std::string(name) + " {"), std::string::npos) << name;
    EXPECT_NE(style->text.find("@keyframes " + std::string(name) + " {"), std::string::npos)
        << name;
  }
}

TEST_P(PageTest, ReferencesLandOnTheFilesTheRootPageLoads) {
  const PageCase& page = GetParam();
  // The root page serves as the yardstick: each page's references, resolved from its own route,
  // must give the same URLs.
  const std::optional<PageReferences> root = references_of(ROOT_PAGE);
  const std::optional<PageReferences> refs = references_of(page.document);
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(refs.has_value());
  const std::string route = page.route;
  // From the route "/assets/sk8" the base directory is "/assets/", so
  // "./assets/images/favicon.ico" would resolve to "/assets/assets/images/favicon.ico".
  EXPECT_EQ(resolve_path_reference(route, refs->icon), root->icon);
  EXPECT_EQ(resolve_path_reference(route, refs->framework_global), root->framework_global);
  EXPECT_EQ(resolve_path_reference(route, refs->style_script), root->style_script);
  EXPECT_EQ(resolve_path_reference(route, refs->framework_module), root->framework_module);
  const std::string_view component(page.component_reference);
  // Each page has its own root component, so only the directory is shared.
  // "./components/AppM8sk.js" is cut to "AppM8sk.js" and must resolve to
  // "/assets/components/AppM8sk.js".
  EXPECT_EQ(resolve_path_reference(route, refs->root_component),
            "/assets/components/" + std::string(component.substr(component.rfind('/') + 1)));
  if (page.document != ROOT_PAGE) {
    // The other pages are relocatable: no reference starts at the server root.
    for (const std::string* ref : {&refs->icon, &refs->framework_global, &refs->style_script,
                                   &refs->framework_module, &refs->root_component}) {
      // A leading "/" could still resolve to the right file and pass the checks above, so the
      // relative form is tested separately.
      EXPECT_TRUE(ref->starts_with("./")) << *ref;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPages, PageTest, testing::ValuesIn(PAGE_CASES),
                         [](const testing::TestParamInfo<PageCase>& info) {
                           // Uses the label as the suffix of the test name, so a failure shows the
                           // page instead of an index.
                           return std::string(info.param.label);
                         });

// Pins the actual URLs. The other pages are compared only with the root page, so without this test
// a wrong path shared by all of them would go unnoticed.
TEST(RootPageTest, LoadsTheFrontEndFromTheAssetDirectory) {
  const std::optional<PageReferences> root = references_of(ROOT_PAGE);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->icon, "/assets/assets/images/favicon.ico");
  EXPECT_EQ(root->framework_global, "/assets/assets/js/vue.global.js");
  EXPECT_EQ(root->style_script, "/assets/assets/css/tailwind_3.4.3.js");
  EXPECT_EQ(root->framework_module, "/assets/assets/js/vue.esm-browser.js");
  EXPECT_EQ(root->root_component, "/assets/components/App.js");
}

}  // namespace
}  // namespace velmarin::pages
