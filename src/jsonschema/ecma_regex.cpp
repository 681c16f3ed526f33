/*
 * Translates an ECMA-262 regular expression, read by the rules of its Unicode mode, into an
 * equivalent PCRE2 pattern, or gives nullopt when the grammar does not allow it. The text is
 * decoded to code points, scanned once to count its capturing groups, then walked by a recursive
 * descent parser that appends PCRE2 text to one output string as it goes. Sets such as \d and
 * bracketed classes become explicit code point ranges, and named groups become plain numbered
 * ones. References to a named group that has not been met leave a placeholder, so the names must
 * be resolved after the parse and before the output is read. A refusal anywhere unwinds the whole
 * parse by exception.
 */
#include "jsonschema/ecma_regex.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/hex_digit.hpp"

namespace quor_skill::jsonschema::detail {
namespace {

using Range = std::pair<char32_t, char32_t>;

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t TRAIL_SURROGATE_FIRST = 0xDC00;

// A class that matches nothing and one that matches every code point.
constexpr std::string_view NOTHING = "[^\\x{0}-\\x{10FFFF}]";
// The bound \x{10FFFF} is beyond one byte, so the 8-bit PCRE2 library takes these classes in UTF
// mode only.
constexpr std::string_view ANYTHING = "[\\x{0}-\\x{10FFFF}]";
// "." : everything but the line terminators LF, CR, U+2028 and U+2029.
constexpr std::string_view DOT = "[^\\x{a}\\x{d}\\x{2028}\\x{2029}]";

// Spelled out as ranges so that \d means the ten ASCII digits whatever Unicode property options
// PCRE2 is given.
const std::vector<Range>& digit_ranges() {
  static const std::vector<Range> ranges{{U'0', U'9'}};
  return ranges;
}

// Must stay sorted by code point because complement() depends on it: "_" is U+005F and so stands
// between "Z" (U+005A) and "a" (U+0061).
const std::vector<Range>& word_ranges() {
  static const std::vector<Range> ranges{{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};
  return ranges;
}

// WhiteSpace (TAB, VT, FF, ZWNBSP and the Space_Separator characters) and
// LineTerminator.
const std::vector<Range>& space_ranges() {
  // The first range, U+0009 to U+000D, takes in LF and CR as well as TAB, VT and FF. The list must
  // stay sorted and disjoint, since \S is computed from it by complement().
  static const std::vector<Range> ranges{{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},
                                         {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                                         {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
                                         {0xFEFF, 0xFEFF}};
  return ranges;
}

// The complement of sorted, disjoint ranges within U+0000..U+10FFFF.
std::vector<Range> complement(const std::vector<Range>& ranges) {
  std::vector<Range> out;
  // The lowest code point not yet accounted for. For the digits, the range 30..39 (hex) first
  // yields 0..2F and moves this to 3A, and the line after the loop adds 3A..10FFFF.
  char32_t next = 0;
  for (const auto& [lo, hi] : ranges) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  // A last range that ends at U+10FFFF leaves next one past the maximum, and then there is no tail
  // to add.
  if (next <= MAX_CODE_POINT) out.emplace_back(next, MAX_CODE_POINT);
  return out;
}

// General_Category values as ECMA-262 accepts them, with PCRE2's name.
constexpr std::pair<std::string_view, std::string_view> GENERAL_CATEGORIES[] = {
    {"C", "C"}, {"Other", "C"}, {"Cc", "Cc"}, {"Control", "Cc"}, {"cntrl", "Cc"}, {"Cf", "Cf"},
    {"Format", "Cf"}, {"Cn", "Cn"}, {"Unassigned", "Cn"}, {"Co", "Co"}, {"Private_Use", "Co"},
    {"Cs", "Cs"}, {"Surrogate", "Cs"}, {"L", "L"}, {"Letter", "L"}, {"LC", "L&"}, {"Cased_Letter", "L&"},
    {"Ll", "Ll"}, {"Lowercase_Letter", "Ll"}, {"Lm", "Lm"}, {"Modifier_Letter", "Lm"}, {"Lo", "Lo"},
    {"Other_Letter", "Lo"}, {"Lt", "Lt"}, {"Titlecase_Letter", "Lt"}, {"Lu", "Lu"},
    {"Uppercase_Letter", "Lu"}, {"M", "M"}, {"Mark", "M"}, {"Combining_Mark", "M"}, {"Mc", "Mc"},
    {"Spacing_Mark", "Mc"}, {"Me", "Me"}, {"Enclosing_Mark", "Me"}, {"Mn", "Mn"},
    {"Nonspacing_Mark", "Mn"}, {"N", "N"}, {"Number", "N"}, {"Nd", "Nd"}, {"Decimal_Number", "Nd"},
    {"digit", "Nd"}, {"Nl", "Nl"}, {"Letter_Number", "Nl"}, {"No", "No"}, {"Other_Number", "No"},
    {"P", "P"}, {"Punctuation", "P"}, {"punct", "P"}, {"Pc", "Pc"}, {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"}, {"Dash_Punctuation", "Pd"}, {"Pe", "Pe"}, {"Close_Punctuation", "Pe"}, {"Pf", "Pf"},
    {"Final_Punctuation", "Pf"}, {"Pi", "Pi"}, {"Initial_Punctuation", "Pi"}, {"Po", "Po"},
    {"Other_Punctuation", "Po"}, {"Ps", "Ps"}, {"Open_Punctuation", "Ps"}, {"S", "S"}, {"Symbol", "S"},
    {"Sc", "Sc"}, {"Currency_Symbol", "Sc"}, {"Sk", "Sk"}, {"Modifier_Symbol", "Sk"}, {"Sm", "Sm"},
    {"Math_Symbol", "Sm"}, {"So", "So"}, {"Other_Symbol", "So"}, {"Z", "Z"}, {"Separator", "Z"},
    {"Zl", "Zl"}, {"Line_Separator", "Zl"}, {"Zp", "Zp"}, {"Paragraph_Separator", "Zp"}, {"Zs", "Zs"},
    {"Space_Separator", "Zs"},
};

// The binary properties ECMA-262 accepts, with PCRE2's name where it
// differs (Assigned is "not Cn").
constexpr std::pair<std::string_view, std::string_view> BINARY_PROPERTIES[] = {
    {"ASCII", "ASCII"}, {"ASCII_Hex_Digit", "AHex"}, {"AHex", "AHex"}, {"Alphabetic", "Alpha"},
    {"Alpha", "Alpha"}, {"Any", "Any"}, {"Assigned", ""}, {"Bidi_Control", "Bidi_C"}, {"Bidi_C", "Bidi_C"},
    {"Bidi_Mirrored", "Bidi_M"}, {"Bidi_M", "Bidi_M"}, {"Case_Ignorable", "CI"}, {"CI", "CI"},
    {"Cased", "Cased"}, {"Changes_When_Casefolded", "CWCF"}, {"CWCF", "CWCF"},
    {"Changes_When_Casemapped", "CWCM"}, {"CWCM", "CWCM"}, {"Changes_When_Lowercased", "CWL"},
    {"CWL", "CWL"}, {"Changes_When_NFKC_Casefolded", "CWKCF"}, {"CWKCF", "CWKCF"},
    {"Changes_When_Titlecased", "CWT"}, {"CWT", "CWT"}, {"Changes_When_Uppercased", "CWU"},
    {"CWU", "CWU"}, {"Dash", "Dash"}, {"Default_Ignorable_Code_Point", "DI"}, {"DI", "DI"},
    {"Deprecated", "Dep"}, {"Dep", "Dep"}, {"Diacritic", "Dia"}, {"Dia", "Dia"}, {"Emoji", "Emoji"},
    {"Emoji_Component", "EComp"}, {"EComp", "EComp"}, {"Emoji_Modifier", "EMod"}, {"EMod", "EMod"},
    {"Emoji_Modifier_Base", "EBase"}, {"EBase", "EBase"}, {"Emoji_Presentation", "EPres"},
    {"EPres", "EPres"}, {"Extended_Pictographic", "ExtPict"}, {"ExtPict", "ExtPict"},
    {"Extender", "Ext"}, {"Ext", "Ext"}, {"Grapheme_Base", "Gr_Base"}, {"Gr_Base", "Gr_Base"},
    {"Grapheme_Extend", "Gr_Ext"}, {"Gr_Ext", "Gr_Ext"}, {"Hex_Digit", "Hex"}, {"Hex", "Hex"},
    {"IDS_Binary_Operator", "IDSB"}, {"IDSB", "IDSB"}, {"IDS_Trinary_Operator", "IDST"},
    {"IDST", "IDST"}, {"ID_Continue", "IDC"}, {"IDC", "IDC"}, {"ID_Start", "IDS"}, {"IDS", "IDS"},
    {"Ideographic", "Ideo"}, {"Ideo", "Ideo"}, {"Join_Control", "Join_C"}, {"Join_C", "Join_C"},
    {"Logical_Order_Exception", "LOE"}, {"LOE", "LOE"}, {"Lowercase", "Lower"}, {"Lower", "Lower"},
    {"Math", "Math"}, {"Noncharacter_Code_Point", "NChar"}, {"NChar", "NChar"},
    {"Pattern_Syntax", "Pat_Syn"}, {"Pat_Syn", "Pat_Syn"}, {"Pattern_White_Space", "Pat_WS"},
    {"Pat_WS", "Pat_WS"}, {"Quotation_Mark", "QMark"}, {"QMark", "QMark"}, {"Radical", "Radical"},
    {"Regional_Indicator", "RI"}, {"RI", "RI"}, {"Sentence_Terminal", "STerm"}, {"STerm", "STerm"},
    {"Soft_Dotted", "SD"}, {"SD", "SD"}, {"Terminal_Punctuation", "Term"}, {"Term", "Term"},
    {"Unified_Ideograph", "UIdeo"}, {"UIdeo", "UIdeo"}, {"Uppercase", "Upper"}, {"Upper", "Upper"},
    {"Variation_Selector", "VS"}, {"VS", "VS"}, {"White_Space", "WSpace"}, {"space", "WSpace"},
    {"XID_Continue", "XIDC"}, {"XIDC", "XIDC"}, {"XID_Start", "XIDS"}, {"XIDS", "XIDS"},
};

// Script names and aliases (PropertyValueAliases), exactly as ECMA-262
// accepts them after "Script=" or "Script_Extensions=".
constexpr std::string_view SCRIPTS[] = {
    "Adlam", "Adlm", "Aghb", "Ahom", "Anatolian_Hieroglyphs", "Arab", "Arabic", "Armenian", "Armi", "Armn",
    "Avestan", "Avst", "Bali", "Balinese", "Bamu", "Bamum", "Bass", "Bassa_Vah", "Batak", "Batk", "Beng",
    "Bengali", "Bhaiksuki", "Bhks", "Bopo", "Bopomofo", "Brah", "Brahmi", "Brai", "Braille", "Bugi", "Buginese",
    "Buhd", "Buhid", "Cakm", "Canadian_Aboriginal", "Cans", "Cari", "Carian", "Caucasian_Albanian", "Chakma",
    "Cham", "Cher", "Cherokee", "Chorasmian", "Chrs", "Common", "Copt", "Coptic", "Cpmn", "Cprt", "Cuneiform",
    "Cypriot", "Cypro_Minoan", "Cyrillic", "Cyrl", "Deseret", "Deva", "Devanagari", "Diak", "Dives_Akuru", "Dogr",
    "Dogra", "Dsrt", "Dupl", "Duployan", "Egyp", "Egyptian_Hieroglyphs", "Elba", "Elbasan", "Elym", "Elymaic",
    "Ethi", "Ethiopic", "Geor", "Georgian", "Glag", "Glagolitic", "Gong", "Gonm", "Goth", "Gothic", "Gran",
    "Grantha", "Greek", "Grek", "Gujarati", "Gujr", "Gunjala_Gondi", "Gurmukhi", "Guru", "Han", "Hang", "Hangul",
    "Hani", "Hanifi_Rohingya", "Hano", "Hanunoo", "Hatr", "Hatran", "Hebr", "Hebrew", "Hira", "Hiragana", "Hluw",
    "Hmng", "Hmnp", "Hrkt", "Hung", "Imperial_Aramaic", "Inherited", "Inscriptional_Pahlavi",
    "Inscriptional_Parthian", "Ital", "Java", "Javanese", "Kaithi", "Kali", "Kana", "Kannada", "Katakana",
    "Katakana_Or_Hiragana", "Kawi", "Kayah_Li", "Khar", "Kharoshthi", "Khitan_Small_Script", "Khmer", "Khmr",
    "Khoj", "Khojki", "Khudawadi", "Kits", "Knda", "Kthi", "Lana", "Lao", "Laoo", "Latin", "Latn", "Lepc",
    "Lepcha", "Limb", "Limbu", "Lina", "Linb", "Linear_A", "Linear_B", "Lisu", "Lyci", "Lycian", "Lydi", "Lydian",
    "Mahajani", "Mahj", "Maka", "Makasar", "Malayalam", "Mand", "Mandaic", "Mani", "Manichaean", "Marc", "Marchen",
    "Masaram_Gondi", "Medefaidrin", "Medf", "Meetei_Mayek", "Mend", "Mende_Kikakui", "Merc", "Mero",
    "Meroitic_Cursive", "Meroitic_Hieroglyphs", "Miao", "Mlym", "Modi", "Mong", "Mongolian", "Mro", "Mroo", "Mtei",
    "Mult", "Multani", "Myanmar", "Mymr", "Nabataean", "Nag_Mundari", "Nagm", "Nand", "Nandinagari", "Narb",
    "Nbat", "New_Tai_Lue", "Newa", "Nko", "Nkoo", "Nshu", "Nushu", "Nyiakeng_Puachue_Hmong", "Ogam", "Ogham",
    "Ol_Chiki", "Olck", "Old_Hungarian", "Old_Italic", "Old_North_Arabian", "Old_Permic", "Old_Persian",
    "Old_Sogdian", "Old_South_Arabian", "Old_Turkic", "Old_Uyghur", "Oriya", "Orkh", "Orya", "Osage", "Osge",
    "Osma", "Osmanya", "Ougr", "Pahawh_Hmong", "Palm", "Palmyrene", "Pau_Cin_Hau", "Pauc", "Perm", "Phag",
    "Phags_Pa", "Phli", "Phlp", "Phnx", "Phoenician", "Plrd", "Prti", "Psalter_Pahlavi", "Qaac", "Qaai", "Rejang",
    "Rjng", "Rohg", "Runic", "Runr", "Samaritan", "Samr", "Sarb", "Saur", "Saurashtra", "Sgnw", "Sharada",
    "Shavian", "Shaw", "Shrd", "Sidd", "Siddham", "SignWriting", "Sind", "Sinh", "Sinhala", "Sogd", "Sogdian",
    "Sogo", "Sora", "Sora_Sompeng", "Soyo", "Soyombo", "Sund", "Sundanese", "Sylo", "Syloti_Nagri", "Syrc",
    "Syriac", "Tagalog", "Tagb", "Tagbanwa", "Tai_Le", "Tai_Tham", "Tai_Viet", "Takr", "Takri", "Tale", "Talu",
    "Tamil", "Taml", "Tang", "Tangsa", "Tangut", "Tavt", "Telu", "Telugu", "Tfng", "Tglg", "Thaa", "Thaana",
    "Thai", "Tibetan", "Tibt", "Tifinagh", "Tirh", "Tirhuta", "Tnsa", "Toto", "Ugar", "Ugaritic", "Unknown", "Vai",
    "Vaii", "Vith", "Vithkuqi", "Wancho", "Wara", "Warang_Citi", "Wcho", "Xpeo", "Xsux", "Yezi", "Yezidi", "Yi",
    "Yiii", "Zanabazar_Square", "Zanb", "Zinh", "Zyyy", "Zzzz",
};

// Linear search by exact, case-sensitive name. A key that is present with an empty value is
// different from a missing key: property_escape relies on that for Assigned.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                                       std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Case-sensitive as well, so "latin" is not found although "Latin" is.
bool is_script(std::string_view name) {
  return std::find(std::begin(SCRIPTS), std::end(SCRIPTS), name) != std::end(SCRIPTS);
}

// The PCRE2 form, valid inside and outside a class, of \p{body} (or of
// \P{body} when `negated`), or nullopt when ECMA-262 does not know it.
std::optional<std::string> property_escape(std::string_view body, bool negated) {
  // Both polarities are prepared because Assigned has to be written as the opposite of another
  // property.
  const std::string p = negated ? "\\P{" : "\\p{";
  const std::string not_p = negated ? "\\p{" : "\\P{";
  const std::size_t equals = body.find('=');
  // Without "=" the name may be a general category or a binary property. Script names are not
  // looked up here, so \p{Latin} is refused while \p{Script=Latin} is accepted.
  if (equals == std::string_view::npos) {
    if (auto category = lookup(GENERAL_CATEGORIES, body)) return p + std::string(*category) + "}";
    if (auto binary = lookup(BINARY_PROPERTIES, body)) {
      // The empty table value marks Assigned: \p{Assigned} becomes \P{Cn}, and \P{Assigned}
      // becomes \p{Cn}.
      if (binary->empty()) return not_p + "Cn}";
      return p + std::string(*binary) + "}";
    }
    return std::nullopt;
  }
  const std::string_view name = body.substr(0, equals);
  const std::string_view value = body.substr(equals + 1);
  if (name == "General_Category" || name == "gc") {
    if (auto category = lookup(GENERAL_CATEGORIES, value)) return p + std::string(*category) + "}";
    return std::nullopt;
  }
  if ((name == "Script" || name == "sc") && is_script(value)) return p + "sc:" + std::string(value) + "}";
  if ((name == "Script_Extensions" || name == "scx") && is_script(value)) {
    return p + "scx:" + std::string(value) + "}";
  }
  return std::nullopt;
}

// Appends cp as \x{...} in lower-case hex without leading zeros. The braces end the number, so a
// hex digit that follows in the pattern cannot be read as part of it.
void append_hex(std::string& out, char32_t cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Eight digits hold any 32-bit value. They are collected lowest first and written out in
  // reverse; the do-while makes zero give \x{0} instead of empty braces.
  char digits[8];
  int n = 0;
  do {
    digits[n++] = HEX[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\x{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The characters that may be escaped as themselves; escape() adds "/" to them.
bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

// Thrown from any depth of the parser when the pattern is not acceptable, and turned into nullopt
// by ecma_to_pcre2. It carries no reason.
struct Refused {};

// One class atom: a single code point, or a set (an escape such as \d).
struct ClassAtom {
  // Decides which of the other fields count: code_point when false; property when true and
  // property is not empty; ranges otherwise.
  bool is_set = false;
  char32_t code_point = 0;
  std::vector<Range> ranges;  // for a set
  std::string property;       // for a set: a \p{...} form, or empty
};

// Parser and writer in one: pos_ moves forward through p_ while out_ grows. Until
// resolve_pending_names() runs, out_ may only be appended to, because pending_names_ holds offsets
// into it. One object serves one pattern, as its counters and names are not reset.
class Translator {
 public:
  explicit Translator(std::u32string pattern) : p_(std::move(pattern)) {}

  // The text returned here may still contain \g{0} placeholders; the final text is output() after
  // resolve_pending_names(). The scan has to come first because back-references are checked
  // against its total.
  std::string run() {
    scan_groups();
    disjunction();
    if (pos_ != p_.size()) throw Refused{};  // an unmatched ")"
    return out_;
  }

 private:
  // Counts the capturing groups and collects their names, so that a
  // reference may come before its group.
  void scan_groups() {
    bool in_class = false;
    for (std::size_t i = 0; i < p_.size(); ++i) {
      const char32_t c = p_[i];
      // Tested before the class state, so that an escaped bracket neither opens nor closes
      // anything: in [\](] the class goes on past \] and its "(" is not counted.
      if (c == U'\\') {
        ++i;
      } else if (in_class) {
        if (c == U']') in_class = false;
      } else if (c == U'[') {
        in_class = true;
      } else if (c == U'(') {
        if (i + 1 < p_.size() && p_[i + 1] == U'?') {
          // Of the forms starting with "(?", only a named group captures; (?<= and (?<! are
          // look-behinds. So (a)(?:b)(?<n>c)(?<=d) counts two groups.
          if (i + 2 < p_.size() && p_[i + 2] == U'<' && i + 3 < p_.size() && p_[i + 3] != U'=' &&
              p_[i + 3] != U'!') {
            ++group_count_;
          }
        } else {
          ++group_count_;
        }
      }
    }
  }

  bool at(char32_t c) const { return pos_ < p_.size() && p_[pos_] == c; }
  bool eat(char32_t c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // Reading past the end refuses the pattern, which is how unfinished escapes, names and braces
  // are caught without a check in each caller.
  char32_t take() {
    if (pos_ >= p_.size()) throw Refused{};
    return p_[pos_++];
  }

  void disjunction() {
    alternative();
    while (eat(U'|')) {
      out_.push_back('|');
      alternative();
    }
  }

  // May consume nothing, so empty alternatives as in a||b or () are accepted. It stops in front of
  // ")" and leaves it to the caller, which is either a group that needs it or run(), which refuses
  // it.
  void alternative() {
    while (pos_ < p_.size() && !at(U'|') && !at(U')')) term();
  }

  // Translates one assertion or one atom with its quantifier; the caller ensures that pos_ is
  // inside the pattern. Assertions return before quantifier(), so in ^* the star begins the next
  // term and is refused there.
  void term() {
    const char32_t c = p_[pos_];
    switch (c) {
      case U'^':
        ++pos_;
        out_ += "^";
        return;  // assertions take no quantifier
      case U'$':
        ++pos_;
        // PCRE2's own $ also matches before a final line feed by default, whereas ECMA-262's
        // matches only at the very end, which is \z.
        out_ += "\\z";
        return;
      case U'(':
        if (group()) return;  // a look-around: no quantifier
        break;
      case U'\\':
        // Word boundaries are handled here because they are assertions. Inside a class \b is a
        // backspace, which escape() deals with.
        if (pos_ + 1 < p_.size() && (p_[pos_ + 1] == U'b' || p_[pos_ + 1] == U'B')) {
          out_ += p_[pos_ + 1] == U'b' ? "\\b" : "\\B";
          pos_ += 2;
          return;
        }
        ++pos_;
        atom_escape();
        break;
      case U'[':
        ++pos_;
        character_class();
        break;
      case U'.':
        ++pos_;
        // PCRE2's dot leaves out only its configured newline, so the four ECMA-262 line
        // terminators are excluded by an explicit class.
        out_ += DOT;
        break;
      case U'*':
      case U'+':
      case U'?':
      case U'{':
      case U'}':
      case U']':
      case U')':
      case U'|':
        throw Refused{};  // nothing to repeat, or a lone bracket
      default:
        ++pos_;
        literal(c);
        break;
    }
    quantifier();
  }

  // After "(": emits the group; true for a look-around assertion.
  bool group() {
    ++pos_;
    if (!eat(U'?')) {
      out_.push_back('(');
      close_group();
      return false;
    }
    if (eat(U':')) {
      out_ += "(?:";
      close_group();
      return false;
    }
    if (eat(U'=') || eat(U'!')) {
      // Either eat() may have succeeded, so the character just consumed tells which assertion it
      // was.
      out_ += p_[pos_ - 1] == U'=' ? "(?=" : "(?!";
      close_group();
      return true;
    }
    if (!eat(U'<')) throw Refused{};
    if (eat(U'=') || eat(U'!')) {
      out_ += p_[pos_ - 1] == U'=' ? "(?<=" : "(?<!";
      close_group();
      return true;
    }
    std::string name = group_name();
    // A repeated name is refused even when the two groups are in different alternatives.
    if (names_.count(name) != 0) throw Refused{};
    // The number is assigned before the body is parsed, so a reference inside the group finds it
    // and nested groups get higher numbers. The name itself is not written out: PCRE2 sees an
    // ordinary numbered group.
    names_.emplace(std::move(name), ++named_or_numbered_);
    out_.push_back('(');
    close_group_counted();
    return false;
  }

  void close_group() {
    // Only a capturing group's opening text ends in "("; the others end in ":", "=" or "!".
    // Counting must come before the body so that numbers follow the opening parentheses: in (a(b))
    // the outer group is 1 and the inner 2.
    if (out_.back() == '(') ++named_or_numbered_;
    disjunction();
    if (!eat(U')')) throw Refused{};
    out_.push_back(')');
  }

  // For named groups, whose number group() has already taken; close_group() would see the same "("
  // and count it a second time.
  void close_group_counted() {
    disjunction();
    if (!eat(U')')) throw Refused{};
    out_.push_back(')');
  }

  // A group name after "<", up to and including ">": an identifier whose
  // characters may also be written as \u escapes.
  std::string group_name() {
    std::string name;
    std::string checked;  // `name` with "$", ZWNJ and ZWJ made identifier characters
    bool first = true;
    for (;;) {
      char32_t c = take();
      if (c == U'>') break;
      if (c == U'\\') {
        if (take() != U'u') throw Refused{};
        c = unicode_escape_body();
      }
      append_utf8(name, c);
      if (c == U'$') {
        checked.push_back('_');
      } else if (!first && (c == 0x200C || c == 0x200D)) {
        checked.push_back('a');
      } else {
        append_utf8(checked, c);
      }
      first = false;
    }
    if (name.empty() || !is_identifier(checked)) throw Refused{};
    return name;
  }

  void quantifier() {
    if (pos_ >= p_.size()) return;
    const char32_t c = p_[pos_];
    if (c == U'*' || c == U'+' || c == U'?') {
      ++pos_;
      out_.push_back(static_cast<char>(c));
    } else if (c == U'{') {
      ++pos_;
      const std::string low = decimal_digits();
      // A brace always has to be a complete quantifier here: "{", "{,5}" and "{x}" are refused
      // instead of being read as literal text.
      if (low.empty()) throw Refused{};
      std::string text = "{" + low;
      if (eat(U',')) {
        const std::string high = decimal_digits();
        // Bounds are compared as digit strings, so their length cannot overflow a number. {3,2} is
        // refused, while {2,} has an empty upper bound and passes through as it is.
        if (!high.empty() && less(high, low)) throw Refused{};
        text += "," + high;
      }
      if (!eat(U'}')) throw Refused{};
      out_ += text + "}";
    } else {
      return;
    }
    // Reached only after a quantifier, so this "?" makes it lazy. A "+" is left for the next
    // term(), which refuses it; copied out, a++ would become a possessive quantifier in PCRE2.
    if (eat(U'?')) out_.push_back('?');
  }

  // Digits without leading zeros (so that they compare by length first).
  std::string decimal_digits() {
    std::string digits;
    while (pos_ < p_.size() && p_[pos_] >= U'0' && p_[pos_] <= U'9') {
      digits.push_back(static_cast<char>(p_[pos_++]));
    }
    const std::size_t nonzero = digits.find_first_not_of('0');
    // "007" becomes "7" and "000" becomes "0", while an empty result still means that no digit was
    // there.
    if (!digits.empty()) digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
    return digits;
  }

  // Correct only for strings without leading zeros: "9" is less than "10" because it is shorter,
  // and equal lengths compare digit by digit.
  static bool less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

  void literal(char32_t c) {
    if (c >= SURROGATE_FIRST && c <= SURROGATE_LAST) {
      out_ += NOTHING;  // a lone surrogate never occurs in UTF-8 text
    } else if (is_ascii_alnum(c) || c >= 0x80) {
      append_utf8(out_, c);
    } else {
      // ASCII punctuation, spaces and control characters are written in hex, so none of them can
      // act as PCRE2 syntax; "/" becomes \x{2f}.
      append_hex(out_, c);
    }
  }

  // After "\" outside a class.
  void atom_escape() {
    const char32_t c = take();
    if (c >= U'1' && c <= U'9') {
      // Steps back so that decimal_digits() reads the whole number, first digit included.
      --pos_;
      const std::string digits = decimal_digits();
      // The limit of nine digits keeps std::stoul in range. The comparison uses the total from
      // scan_groups(), so a reference may precede its group, but \2 in a pattern with one group is
      // refused.
      if (digits.size() > 9 || std::stoul(digits) > group_count_) throw Refused{};
      // The braces keep the number apart from what follows: \1\x30 becomes \g{1}0, whereas \10
      // would refer to group ten.
      out_ += "\\g{" + digits + "}";
      return;
    }
    if (c == U'k') {
      if (!eat(U'<')) throw Refused{};
      const std::string name = group_name();
      const auto found = names_.find(name);
      if (found != names_.end()) {
        out_ += "\\g{" + std::to_string(found->second) + "}";
        return;
      }
      // The group may still come; its number is known once it is met.
      if (!has_named_group(name)) throw Refused{};
      // Records where the placeholder starts, before it is appended. Its text is exactly five
      // characters long, the length resolve_pending_names() replaces.
      pending_names_.push_back({out_.size(), name});
      out_ += "\\g{0}";
      return;
    }
    // Steps back because escape() takes the character after the backslash itself.
    --pos_;
    const ClassAtom escaped = escape(false);
    if (escaped.is_set) {
      out_ += set_class(escaped, false);
    } else {
      literal(escaped.code_point);
    }
  }

  // Only a textual search, so "(?<n>" inside a class also satisfies it. resolve_pending_names()
  // makes the final decision from the groups actually parsed.
  bool has_named_group(const std::string& name) const {
    const std::u32string wanted = U"(?<" + decode_utf8(name) + U">";
    return p_.find(wanted) != std::u32string::npos;
  }

  // The escapes common to both contexts, after "\".
  ClassAtom escape(bool in_class) {
    const char32_t c = take();
    ClassAtom atom;
    switch (c) {
      case U'd':
      case U'D':
      case U'w':
      case U'W':
      case U's':
      case U'S': {
        atom.is_set = true;
        // Setting bit 0x20 lowers an ASCII letter, so D and d share a base set and the comparison
        // with c below picks the set or its complement.
        const char32_t lower = c | 0x20;
        const std::vector<Range>& base =
            lower == U'd' ? digit_ranges() : lower == U'w' ? word_ranges() : space_ranges();
        atom.ranges = c == lower ? base : complement(base);
        return atom;
      }
      case U'p':
      case U'P': {
        if (!eat(U'{')) throw Refused{};
        std::string body;
        for (char32_t b = take(); b != U'}'; b = take()) {
          if (!(is_ascii_alnum(b) || b == U'_' || b == U'=')) throw Refused{};
          body.push_back(static_cast<char>(b));
        }
        std::optional<std::string> property = property_escape(body, c == U'P');
        if (!property) throw Refused{};
        atom.is_set = true;
        atom.property = std::move(*property);
        return atom;
      }
      case U'f': atom.code_point = 0x0C; return atom;
      case U'n': atom.code_point = 0x0A; return atom;
      case U'r': atom.code_point = 0x0D; return atom;
      case U't': atom.code_point = 0x09; return atom;
      case U'v': atom.code_point = 0x0B; return atom;
      case U'c': {
        const char32_t letter = take();
        if (!((letter >= U'A' && letter <= U'Z') || (letter >= U'a' && letter <= U'z'))) throw Refused{};
        // Both cases give the same control code: "J" is 74 and "j" is 106, and each leaves 10, a
        // line feed.
        atom.code_point = letter % 32;
        return atom;
      }
      case U'0':
        // \0 is NUL only when no digit follows, so octal-looking forms such as \01 are refused.
        if (pos_ < p_.size() && p_[pos_] >= U'0' && p_[pos_] <= U'9') throw Refused{};
        atom.code_point = 0;
        return atom;
      case U'x': {
        const char32_t high = take();
        const char32_t low = take();
        if (!is_hex_digit(high) || !is_hex_digit(low)) throw Refused{};
        atom.code_point = static_cast<char32_t>(hex_digit_value(high) * 16 + hex_digit_value(low));
        return atom;
      }
      case U'u':
        atom.code_point = unicode_escape_body();
        return atom;
      case U'b':
        if (!in_class) throw Refused{};
        atom.code_point = 0x08;
        return atom;
      case U'-':
        if (!in_class) throw Refused{};
        atom.code_point = U'-';
        return atom;
      default:
        // Other identity escapes are refused, so a letter with a meaning in PCRE2 alone, such as
        // \A or \K, does not get through.
        if (!is_syntax_character(c) && c != U'/') throw Refused{};
        atom.code_point = c;
        return atom;
    }
  }

  // After "\u": {X...} or XXXX; a lead surrogate followed by \u and a trail
  // surrogate is the pair's code point.
  char32_t unicode_escape_body() {
    if (eat(U'{')) {
      std::uint32_t value = 0;
      std::size_t digits = 0;
      for (char32_t c = take(); c != U'}'; c = take()) {
        if (!is_hex_digit(c)) throw Refused{};
        value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(c));
        // Checked after each digit, so the value stays at or below 10FFFF (hex) before the next
        // multiplication by 16 and cannot wrap, however many digits there are.
        if (value > MAX_CODE_POINT) throw Refused{};
        ++digits;
      }
      if (digits == 0) throw Refused{};
      return value;
    }
    const char32_t unit = four_hex();
    // The length test covers a backslash, "u" and four more characters, so the reads below stay
    // inside the pattern.
    if (unit >= SURROGATE_FIRST && unit < TRAIL_SURROGATE_FIRST && pos_ + 6 <= p_.size() &&
        p_[pos_] == U'\\' && p_[pos_ + 1] == U'u') {
      const std::size_t saved = pos_;
      pos_ += 2;
      bool hex = true;
      for (std::size_t i = 0; i < 4; ++i) hex = hex && is_hex_digit(p_[pos_ + i]);
      if (hex) {
        const char32_t trail = four_hex();
        if (trail >= TRAIL_SURROGATE_FIRST && trail <= SURROGATE_LAST) {
          return 0x10000 + ((unit - SURROGATE_FIRST) << 10) + (trail - TRAIL_SURROGATE_FIRST);
        }
      }
      // Not a pair, so the second escape is put back to be read as a separate character and the
      // lead surrogate is returned alone.
      pos_ = saved;
    }
    return unit;
  }

  char32_t four_hex() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char32_t c = take();
      if (!is_hex_digit(c)) throw Refused{};
      value = value * 16 + static_cast<char32_t>(hex_digit_value(c));
    }
    return value;
  }

  ClassAtom class_atom() {
    const char32_t c = take();
    if (c == U'\\') return escape(true);
    ClassAtom atom;
    atom.code_point = c;
    return atom;
  }

  // After "[".
  void character_class() {
    const bool negated = eat(U'^');
    std::vector<Range> ranges;
    std::vector<std::string> properties;
    const auto add = [&](const ClassAtom& atom) {
      if (!atom.is_set) {
        ranges.emplace_back(atom.code_point, atom.code_point);
      } else if (!atom.property.empty()) {
        properties.push_back(atom.property);
      } else {
        ranges.insert(ranges.end(), atom.ranges.begin(), atom.ranges.end());
      }
    };
    for (;;) {
      if (pos_ >= p_.size()) throw Refused{};
      if (eat(U']')) break;
      const ClassAtom first = class_atom();
      // A "-" just before "]" is not a range sign: in [a-] it is read as a literal atom on the
      // next round.
      if (at(U'-') && pos_ + 1 < p_.size() && p_[pos_ + 1] != U']') {
        ++pos_;
        const ClassAtom last = class_atom();
        // Both ends must be single characters in ascending order, so [\d-x] and [z-a] are refused.
        if (first.is_set || last.is_set || first.code_point > last.code_point) throw Refused{};
        ranges.emplace_back(first.code_point, last.code_point);
        continue;
      }
      add(first);
    }
    emit_class(negated, std::move(ranges), properties);
  }

  // A set escape (\d, \p{...}) standing alone.
  static std::string set_class(const ClassAtom& atom, bool negated) {
    std::string out;
    emit_class_to(out, negated, atom.ranges, atom.property.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{atom.property});
    return out;
  }

  void emit_class(bool negated, std::vector<Range> ranges, const std::vector<std::string>& properties) {
    emit_class_to(out_, negated, std::move(ranges), properties);
  }

  // Writes the class with surrogates left out (they never occur in UTF-8
  // text); an empty class matches nothing, its negation everything.
  static void emit_class_to(std::string& out, bool negated, std::vector<Range> ranges,
                            const std::vector<std::string>& properties) {
    std::vector<Range> kept;
    for (const auto& [lo, hi] : ranges) {
      // A range that spans the surrogates is split in two: for \D, the part from 3A to 10FFFF
      // becomes 3A-D7FF and E000-10FFFF. PCRE2 rejects surrogate values in \x{...} in UTF mode.
      if (lo < SURROGATE_FIRST) kept.emplace_back(lo, std::min<char32_t>(hi, SURROGATE_FIRST - 1));
      if (hi > SURROGATE_LAST) kept.emplace_back(std::max<char32_t>(lo, SURROGATE_LAST + 1), hi);
    }
    // Covers [] and [^] as well as classes that held only surrogates. A bare [] cannot be written
    // because PCRE2 by default takes a "]" right after "[" as a member.
    if (kept.empty() && properties.empty()) {
      out += negated ? ANYTHING : NOTHING;
      return;
    }
    out.push_back('[');
    if (negated) out.push_back('^');
    for (const auto& [lo, hi] : kept) {
      // Every end point is written in hex, so members such as "]", "^" and "-" need no escaping,
      // and overlapping or unsorted ranges do no harm.
      append_hex(out, lo);
      if (hi != lo) {
        out.push_back('-');
        append_hex(out, hi);
      }
    }
    for (const std::string& property : properties) out += property;
    out.push_back(']');
  }

 public:
  // Fills in the numbers of named groups referred to before they were met.
  void resolve_pending_names() {
    // Runs from the last placeholder to the first, because a replacement such as \g{10} is longer
    // than the placeholder and would shift the offsets of those after it.
    for (auto it = pending_names_.rbegin(); it != pending_names_.rend(); ++it) {
      const auto found = names_.find(it->second);
      // Happens when the text search found the name somewhere that is not a group, as in
      // \k<n>[(?<n>].
      if (found == names_.end()) throw Refused{};
      out_.replace(it->first, 5, "\\g{" + std::to_string(found->second) + "}");
    }
  }
  const std::string& output() const { return out_; }

 private:
  std::u32string p_;
  std::size_t pos_ = 0;
  std::string out_;
  // Total for the whole pattern, fixed by scan_groups() before parsing starts.
  std::size_t group_count_ = 0;
  std::size_t named_or_numbered_ = 0;  // capturing groups opened so far
  // Decoded group name in UTF-8 to group number, filled in as each named group is opened.
  std::map<std::string, std::size_t> names_;
  // Offset of a placeholder in out_ and the name it waits for, in ascending order of offset.
  std::vector<std::pair<std::size_t, std::string>> pending_names_;
};

}  // namespace

// Returns the PCRE2 text, or nullopt for input that is not valid UTF-8 or that the translator
// refuses. An empty pattern is accepted and gives an empty string.
std::optional<std::string> ecma_to_pcre2(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return std::nullopt;
  try {
    Translator translator(decode_utf8(pattern));
    translator.run();
    // Must follow run(), when every group has its number, and precede output(), or \g{0}
    // placeholders would remain in the result.
    translator.resolve_pending_names();
    return translator.output();
  } catch (const Refused&) {
    return std::nullopt;
  }
}

}  // namespace quor_skill::jsonschema::detail
