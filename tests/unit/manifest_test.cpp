/*
 * Feeds manifest documents to parse_manifest, to its filtering form and to parse_manifest_game,
 * and pins the manifest read or the exact error text with its line and column. One table, cases(),
 * serves three tests: Documents holds parse_manifest to the expected results, and two others then
 * use parse_manifest's own answer as the yardstick for the filtered and the game-only reading. A
 * changed record therefore reaches all three. The last test takes its documents from a directory
 * on disk and wraps them as a member the reader has to skip, with nlohmann::json as a second
 * opinion.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/case_names.h"
#include "support/test_support.h"

namespace qz {
namespace {

// 64 hex digits, the length the digest check asks for: the table's variants of 63 and 65
// characters are refused.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Upper-case digits are accepted too, and the manifest keeps them as written: the record that uses
// this digest expects it back in upper case, not folded to kHash.
const std::string kUpperHash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Documents are written with "#H" standing for a valid digest.
std::string doc(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character substr yields that one character instead of running past the end, so a
    // "#" that closes the text is simply copied.
    if (text.substr(i, 2) == "#H") {
      // Two characters become 64, so columns after a "#H" lie 62 further right than they look in
      // the source. The cut-off document ["1",1,"a",[["a","#H",1] has 24 characters as written and
      // is reported at column 86.
      out += kHash;
      // Together with the loop's own step this passes both characters of the mark. Whatever
      // follows is copied as usual, so "#H0" makes a digest of 65 characters, which the table uses
      // as a bad one.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The manifest that the object, array and mixed forms must all yield. The second size is 2^64-1,
// the largest a 64-bit size can be. A double cannot hold it: a reader that took numbers through
// one would round it to 2^64.
const Manifest kTwoFiles{
    "1.2",
    7,
    "bin/game.exe",
    {{"bin/game.exe", kHash, 5}, {"data/a.pak", kHash, 18446744073709551615u}}};

// Puts `depth` levels of one bracket around `inner`: nested(2, '{', "[]", '}') gives
// {"k":{"k":[]}}, and depth 0 gives `inner` alone. `close` is not derived from `open`, so the
// caller has to pass the matching bracket to get well-formed text. The length matters to callers
// that expect a column: 10,000 arrays around "1" take 20,001 bytes, and after the five bytes of
// {"x": an extra bracket stands at column 20007.
std::string nested(std::size_t depth, char open, std::string_view inner, char close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text.push_back(open);
    // An object needs a member name before its value, while an array takes the value directly. The
    // name repeats from level to level but occurs once in each object, so no object holds a
    // duplicate.
    if (open == '{') text += "\"k\":";
  }
  text += inner;
  text.append(depth, close);
  return text;
}

// Wraps `value` as an unknown member of a valid manifest; the member comes
// last, so that a value left open runs into the end of the document.
std::string with_unknown_member(std::string_view value) {
  // Only the fixed part goes through doc(), so a "#H" inside `value` stays as it is. The fixed
  // part already holds the four members a manifest needs; whether the document is accepted
  // therefore depends on `value` alone.
  return doc(R"({"version":"1","protocol":1,"game":"a","files":[["a","#H",1]],"x":)") +
         std::string(value) + "\n}";
}

// What the fixed part of with_unknown_member reads as. A skipped member leaves no trace in the
// manifest, so this is the expected result for any well-formed value.
const Manifest kMinimal{"1", 1, "a", {{"a", kHash, 1}}};

// One document and its outcome. The type held by `expected` says whether the document is to be
// refused or accepted: a text means refused with that message, a Manifest means accepted with
// those contents. There is no separate flag that could disagree with it.
struct Case {
  std::string name;
  // gtest finds this function by argument-dependent lookup and prints a parameter with it. The
  // name is enough to find a record, while some of the documents run to more than 10,000 bytes.
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
  // Passed to the reader as bytes. Some documents hold raw control characters or are not valid
  // UTF-8, and those bytes are the point of their records, so they are spelt as escapes.
  std::string document;
  // The error as shown (message()), or the manifest read.
  std::variant<std::string, Manifest> expected;
};

std::vector<Case> cases() {
  // The two entries of kTwoFiles in object form, this one and the next. They still carry the "#H"
  // mark, so they have to be joined into the document before doc() is applied to it, not after.
  const std::string e = R"({"path":"bin/game.exe","sha256":"#H","size":5})";
  const std::string a = R"({"path":"data/a.pak","sha256":"#H","size":18446744073709551615})";
  return {
      // Forms, member order, unknown members.
      {"object form",
       doc(R"({"version":"1.2","protocol":7,"game":"bin/game.exe","files":[)" + e + "," + a + "]}"),
       kTwoFiles},
      {"array form",
       doc(R"(["1.2",7,"bin/game.exe",[["bin/game.exe","#H",5],["data/a.pak","#H",18446744073709551615]]])"),
       kTwoFiles},
      {"array manifest with object entries",
       doc(R"(["1.2",7,"bin/game.exe",[)" + e + "," + a + "]]"), kTwoFiles},
      {"object manifest with array and object entries",
       doc(R"({"version":"1.2","protocol":7,"game":"bin/game.exe","files":[["bin/game.exe","#H",5],)" +
           a + "]}"),
       kTwoFiles},
      {"members in any order, unknown ones skipped",
       doc(R"({"files":[{"size":5,"x":{"deep":[1,{"y":null}]},"sha256":"#H","path":"bin/game.exe"},)"
           R"(["data/a.pak","#H",18446744073709551615]],"notes":[true,false,null,-1.5e-3,"s\n\uD800",)"
           R"(1e400,{}],"game":"bin/game.exe","protocol":7,"x":1,"x":"again","version":"1.2"})"),
       kTwoFiles},
      {"escapes in member names and values",
       doc(R"({"v\u0065rsion":"1.2","\u0070rotocol":7,"game":"bin\/game.exe","files":[)"
           R"({"p\u0061th":"bin/game.exe","sha256":"#H","siz\u0065":5},)" +
           a + "]}"),
       kTwoFiles},
      {"whitespace around and between tokens",
       doc(" \t\r\n{ \"version\" :\t\"1.2\" ,\r\n \"protocol\" : 7 , \"game\" : \"bin/game.exe\" "
           ",\n"
           " \"files\" : [ " +
           e + " ,\n " + a + " ] } \n\t\r\n"),
       kTwoFiles},
      {"limits and empty version",
       doc(R"({"version":"","protocol":4294967295,"game":"a","files":[["a","#H",0],["b","#H",18446744073709551615]]})"),
       Manifest{"", 4294967295u, "a", {{"a", kHash, 0}, {"b", kHash, 18446744073709551615u}}}},
      {"decoded texts",
       doc(R"(["\u00e4\uD83D\uDE00\t",0,"\u00e4/x",[["0","#H",1],["\u00e4/x","#H",2]]])"),
       Manifest{"ä😀\t", 0, "ä/x", {{"0", kHash, 1}, {"ä/x", kHash, 2}}}},
      {"upper-case digest", R"(["1",1,"a",[["a",")" + kUpperHash + R"(",1]]])",
       Manifest{"1", 1, "a", {{"a", kUpperHash, 1}}}},
      {"10,000 nested arrays in a skipped member",
       with_unknown_member(nested(10000, '[', "1", ']')), kMinimal},
      {"10,000 nested objects in a skipped member",
       with_unknown_member(nested(10000, '{', "[]", '}')), kMinimal},

      // The document as a whole.
      {"empty document", "", "bad manifest: EOF while parsing a value at line 1 column 0"},
      {"blank lines only", "\n\n", "bad manifest: EOF while parsing a value at line 3 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "bad manifest: expected value at line 1 column 1"},
      {"form feed is no whitespace", "\f{}", "bad manifest: expected value at line 1 column 1"},
      {"no-break space is no whitespace", "\xC2\xA0{}",
       "bad manifest: expected value at line 1 column 1"},
      {"second value after the document", doc(R"(["1",1,"a",[["a","#H",1]]])") + " \n {}",
       "bad manifest: trailing characters at line 2 column 2"},
      {"byte-order mark at the end", doc(R"(["1",1,"a",[["a","#H",1]]])") + "\n\xEF\xBB\xBF",
       "bad manifest: trailing characters at line 2 column 1"},
      {"vertical tab after the document", doc(R"(["1",1,"a",[["a","#H",1]]])") + "\n\v",
       "bad manifest: trailing characters at line 2 column 1"},
      {"null", "null",
       "bad manifest: invalid type: null, expected struct Manifest at line 1 column 4"},
      {"boolean", " true ",
       "bad manifest: invalid type: boolean `true`, expected struct Manifest at line 1 column 5"},
      {"negative integer", "-12",
       "bad manifest: invalid type: integer `-12`, expected struct Manifest at line 1 column 3"},
      {"string", R"("a\"b\\\u0001")",
       R"(bad manifest: invalid type: string "a\"b\\\u{1}", expected struct Manifest at line 1 column 14)"},
      {"control characters in a found string", R"("\u0085\u007f\u00e4\r")",
       R"(bad manifest: invalid type: string "\u{85}\u{7f}ä\r", expected struct Manifest at line 1 )"
       R"(column 22)"},
      {"string read in full first", R"("ab\q")", "bad manifest: invalid escape at line 1 column 5"},
      {"literal then letters", "null x",
       "bad manifest: invalid type: null, expected struct Manifest at line 1 column 4"},
      {"misspelt literal", "nulL", "bad manifest: expected ident at line 1 column 4"},
      {"literal cut off", "tru", "bad manifest: EOF while parsing a value at line 1 column 3"},
      {"capitalised literal", "True", "bad manifest: expected value at line 1 column 1"},
      {"record error before trailing text", R"({"version":"1"}x)",
       "bad manifest: missing field `protocol` at line 1 column 15"},

      // Object form.
      {"empty object", "{}", "bad manifest: missing field `version` at line 1 column 2"},
      {"first missing field in declaration order", R"({"files":[],"version":"1","protocol":1})",
       "bad manifest: missing field `game` at line 1 column 39"},
      {"entry without sha256", R"(["1",1,"a",[{"path":"a","size":1}]])",
       "bad manifest: missing field `sha256` at line 1 column 33"},
      {"duplicate path with equal values", R"(["1",1,"a",[{"path":"a","path":"a"}]])",
       "bad manifest: duplicate field `path` at line 1 column 30"},
      {"duplicate through an escape", R"({"version":"1","v\u0065rsion":"1"})",
       "bad manifest: duplicate field `version` at line 1 column 29"},
      {"duplicate before its value is read", R"({"version":"1","version" x)",
       "bad manifest: duplicate field `version` at line 1 column 25"},
      {"duplicate then a blank before the colon", R"({"protocol":1,"protocol" :2})",
       "bad manifest: duplicate field `protocol` at line 1 column 25"},
      {"duplicate then three blanks before the colon", R"({"protocol":1,"protocol"   :2})",
       "bad manifest: duplicate field `protocol` at line 1 column 27"},
      {"duplicate then a line feed before the colon", "{\"protocol\":1,\"protocol\"\n:2}",
       "bad manifest: duplicate field `protocol` at line 2 column 0"},
      {"member name not a string", R"({1:2})",
       "bad manifest: key must be a string at line 1 column 2"},
      {"comma first", R"({,})", "bad manifest: key must be a string at line 1 column 2"},
      {"missing colon", R"({"version" "1"})", "bad manifest: expected `:` at line 1 column 12"},
      {"missing comma", R"({"version":"1" "protocol":1})",
       "bad manifest: expected `,` or `}` at line 1 column 16"},
      {"trailing comma in object", R"({"version":"1", })",
       "bad manifest: trailing comma at line 1 column 17"},
      {"object cut off after comma", R"({"version":"1",)",
       "bad manifest: EOF while parsing a value at line 1 column 15"},
      {"object cut off after value", R"({"version":"1")",
       "bad manifest: EOF while parsing an object at line 1 column 14"},
      {"object cut off after name", R"({"version")",
       "bad manifest: EOF while parsing an object at line 1 column 10"},
      {"object cut off after colon", R"({"version": )",
       "bad manifest: EOF while parsing a value at line 1 column 12"},
      {"object cut off after brace", "{",
       "bad manifest: EOF while parsing an object at line 1 column 1"},

      // Array form.
      {"empty array", "[]",
       "bad manifest: invalid length 0, expected struct Manifest with 4 elements at line 1 column "
       "2"},
      {"manifest array of three", R"(["1",1,"a"])",
       "bad manifest: invalid length 3, expected struct Manifest with 4 elements at line 1 column "
       "11"},
      {"manifest array of five", R"(["1",1,"a",[],5])",
       "bad manifest: trailing characters at line 1 column 15"},
      {"blank then more after the last field", R"(["1",1,"a",[] x])",
       "bad manifest: trailing characters at line 1 column 15"},
      {"trailing comma after the last field", R"(["1",1,"a",[], ])",
       "bad manifest: trailing comma at line 1 column 16"},
      {"trailing comma before the last field", R"(["1",1,])",
       "bad manifest: trailing comma at line 1 column 8"},
      {"array cut off after the last field", R"(["1",1,"a",[])",
       "bad manifest: EOF while parsing a list at line 1 column 13"},
      {"array cut off after a comma", R"(["1",1,"a",[],)",
       "bad manifest: EOF while parsing a value at line 1 column 14"},
      {"array cut off after an element", R"(["1")",
       "bad manifest: EOF while parsing a list at line 1 column 4"},
      {"missing comma in array", R"(["1" 1])",
       "bad manifest: expected `,` or `]` at line 1 column 6"},
      {"comma first in array", R"([,])", "bad manifest: expected value at line 1 column 2"},
      {"entry array of two", R"(["1",1,"a",[["a","h"]]])",
       "bad manifest: invalid length 2, expected struct Entry with 3 elements at line 1 column 21"},
      {"entry array of four", R"(["1",1,"a",[["a","h",1,2]]])",
       "bad manifest: trailing characters at line 1 column 24"},
      {"files cut off", R"(["1",1,"a",[)",
       "bad manifest: EOF while parsing a list at line 1 column 12"},
      {"files cut off after an entry", R"(["1",1,"a",[["a","h",1])",
       "bad manifest: EOF while parsing a list at line 1 column 23"},
      {"trailing comma in files", R"(["1",1,"a",[["a","h",1],])",
       "bad manifest: trailing comma at line 1 column 25"},
      {"missing comma in files", R"(["1",1,"a",[["a","h",1] ["a","h",1]])",
       "bad manifest: expected `,` or `]` at line 1 column 25"},

      // Field types.
      {"integer for a string", R"({"version":5})",
       "bad manifest: invalid type: integer `5`, expected a string at line 1 column 12"},
      {"null for a string", R"({"version":null})",
       "bad manifest: invalid type: null, expected a string at line 1 column 15"},
      {"boolean for a string", R"({"version":false})",
       "bad manifest: invalid type: boolean `false`, expected a string at line 1 column 16"},
      {"map for a string", R"({"version":{"a":1}})",
       "bad manifest: invalid type: map, expected a string at line 1 column 11"},
      {"sequence for a string", R"(["1",1,[],[]])",
       "bad manifest: invalid type: sequence, expected a string at line 1 column 7"},
      {"string for u32", R"({"protocol":"7"})",
       R"(bad manifest: invalid type: string "7", expected u32 at line 1 column 15)"},
      {"u32 above range", R"({"protocol":4294967296})",
       "bad manifest: invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"u32 negative", R"({"protocol":-1})",
       "bad manifest: invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"u32 with fraction", R"({"protocol":1.0})",
       "bad manifest: invalid type: floating point `1`, expected u32 at line 1 column 15"},
      {"u32 with exponent", R"({"protocol":1e0})",
       "bad manifest: invalid type: floating point `1`, expected u32 at line 1 column 15"},
      {"minus zero", R"({"protocol":-0})",
       "bad manifest: invalid type: floating point `-0`, expected u32 at line 1 column 14"},
      {"small exponent printed plainly", R"({"protocol":1E-7})",
       "bad manifest: invalid type: floating point `0.0000001`, expected u32 at line 1 column 16"},
      {"large number printed plainly", R"({"protocol":1.5e300})",
       "bad manifest: invalid type: floating point `15" + std::string(299, '0') +
           "`, expected u32 at line 1 column 19"},
      {"integer beyond 64 bits", R"({"protocol":18446744073709551616})",
       "bad manifest: invalid type: floating point `18446744073709552000`, expected u32 at line 1 "
       "column 32"},
      {"u64 negative", R"(["1",1,"a",[["a","h",-1]]])",
       "bad manifest: invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"u64 most negative 64-bit integer", R"(["1",1,"a",[["a","h",-9223372036854775808]]])",
       "bad manifest: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column "
       "41"},
      {"u64 below the 64-bit range", R"(["1",1,"a",[["a","h",-9223372036854775809]]])",
       "bad manifest: invalid type: floating point `-9223372036854776000`, expected u64 at line 1 "
       "column 41"},
      {"u64 above range", R"(["1",1,"a",[["a","h",18446744073709551616]]])",
       "bad manifest: invalid type: floating point `18446744073709552000`, expected u64 at line 1 "
       "column 41"},
      {"u64 with fraction", R"(["1",1,"a",[["a","h",2.5]]])",
       "bad manifest: invalid type: floating point `2.5`, expected u64 at line 1 column 24"},
      {"files as a map", R"(["1",1,"a",{}])",
       "bad manifest: invalid type: map, expected a sequence at line 1 column 11"},
      {"files as null", R"({"files":null})",
       "bad manifest: invalid type: null, expected a sequence at line 1 column 13"},
      {"entry as an integer", R"(["1",1,"a",[3]])",
       "bad manifest: invalid type: integer `3`, expected struct Entry at line 1 column 13"},
      {"entry as a string", R"(["1",1,"a",["a"]])",
       R"(bad manifest: invalid type: string "a", expected struct Entry at line 1 column 15)"},

      // Strings.
      {"invalid escape", R"({"version":"\x"})", "bad manifest: invalid escape at line 1 column 14"},
      {"bad hex digit", R"({"version":"\u00g0"})",
       "bad manifest: invalid escape at line 1 column 17"},
      {"hex escape cut off", R"({"version":"\u00)",
       "bad manifest: EOF while parsing a string at line 1 column 16"},
      {"lone trailing surrogate", R"({"version":"\uDC00"})",
       "bad manifest: lone leading surrogate in hex escape at line 1 column 18"},
      {"leading surrogate then text", R"({"version":"\uD83Dx"})",
       "bad manifest: unexpected end of hex escape at line 1 column 19"},
      {"leading surrogate at the closing quote", R"({"version":"\uD83D"})",
       "bad manifest: unexpected end of hex escape at line 1 column 19"},
      {"leading surrogate then another escape", R"({"version":"\uD83D\n"})",
       "bad manifest: unexpected end of hex escape at line 1 column 20"},
      {"leading surrogate then no trailing one", R"({"version":"\uD83D\u0041"})",
       "bad manifest: lone leading surrogate in hex escape at line 1 column 24"},
      {"control character in a string", "{\"version\":\"a\x01\"}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 14"},
      {"tab in a string", "{\"version\":\"a\tb\"}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 14"},
      {"line feed in a string", "{\"version\":\"a\nb\"}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"string cut off", R"({"version":"1)",
       "bad manifest: EOF while parsing a string at line 1 column 13"},
      {"string not UTF-8", "{\"version\":\"\xC3(\"}",
       "bad manifest: invalid unicode code point at line 1 column 15"},
      {"member name not UTF-8", "{\"\xFF\":1}",
       "bad manifest: invalid unicode code point at line 1 column 4"},

      // Numbers.
      {"leading zero", R"({"protocol":01})", "bad manifest: invalid number at line 1 column 14"},
      {"no fraction digit", R"({"protocol":1.})",
       "bad manifest: invalid number at line 1 column 15"},
      {"no digit after minus", R"({"protocol":-x})",
       "bad manifest: invalid number at line 1 column 14"},
      {"no exponent digit", R"({"protocol":1e+x})",
       "bad manifest: invalid number at line 1 column 16"},
      {"field number cut off after minus", R"({"protocol":-)",
       "bad manifest: EOF while parsing a value at line 1 column 13"},
      {"field number cut off after point", R"({"protocol":1.)",
       "bad manifest: EOF while parsing a value at line 1 column 14"},
      {"field number cut off after exponent sign", R"({"protocol":1e+)",
       "bad manifest: EOF while parsing a value at line 1 column 15"},
      {"skipped number cut off after minus", R"({"x":-)",
       "bad manifest: invalid number at line 1 column 6"},
      {"skipped number cut off after point", R"({"x":1.)",
       "bad manifest: invalid number at line 1 column 7"},
      {"skipped number cut off after exponent", R"({"x":1e)",
       "bad manifest: invalid number at line 1 column 7"},
      {"number too large for a double", R"({"protocol":1e400})",
       "bad manifest: number out of range at line 1 column 17"},
      {"integer too long for a double", "{\"protocol\":1" + std::string(400, '0') + "}",
       "bad manifest: number out of range at line 1 column 413"},
      {"exponent beyond 32 bits", R"({"protocol":1e99999999999})",
       "bad manifest: number out of range at line 1 column 24"},
      {"negative exponent beyond 32 bits", R"({"protocol":1e-99999999999})",
       "bad manifest: invalid type: floating point `0`, expected u32 at line 1 column 26"},

      // Literals and skipped values.
      {"misspelt literal in a field", R"({"version":trve})",
       "bad manifest: expected ident at line 1 column 14"},
      {"misspelt literal when skipped", R"({"x":nulx})",
       "bad manifest: expected ident at line 1 column 9"},
      {"literal cut off when skipped", R"({"x":tr)",
       "bad manifest: EOF while parsing a value at line 1 column 7"},
      {"trailing comma in a skipped array", R"({"x":[1, ]})",
       "bad manifest: expected value at line 1 column 10"},
      {"trailing comma in a skipped object", R"({"x":{"a":1,}})",
       "bad manifest: key must be a string at line 1 column 13"},
      {"skipped object cut off after comma", R"({"x":{"a":1,)",
       "bad manifest: EOF while parsing an object at line 1 column 12"},
      {"skipped object cut off after comma and line feed", "{\"x\":{\"a\":1,\n",
       "bad manifest: EOF while parsing an object at line 2 column 0"},
      {"skipped array cut off after comma", R"({"x":[1,)",
       "bad manifest: EOF while parsing a value at line 1 column 8"},
      {"skipped object cut off after name", R"({"x":{"a")",
       "bad manifest: EOF while parsing an object at line 1 column 9"},
      {"missing colon when skipped", R"({"x":{"a" 1}})",
       "bad manifest: expected `:` at line 1 column 11"},
      {"missing comma in a skipped array", R"({"x":[1 2]})",
       "bad manifest: expected `,` or `]` at line 1 column 9"},
      {"missing comma in a skipped object", R"({"x":{"a":1 "b":2}})",
       "bad manifest: expected `,` or `}` at line 1 column 13"},
      {"mismatched bracket when skipped", R"({"x":[1}})",
       "bad manifest: expected `,` or `]` at line 1 column 8"},
      {"skipped array cut off", R"({"x":[)",
       "bad manifest: EOF while parsing a list at line 1 column 6"},
      {"skipped object cut off", R"({"x":{)",
       "bad manifest: EOF while parsing an object at line 1 column 6"},
      {"invalid escape when skipped", R"({"x":"a\qb"})",
       "bad manifest: invalid escape at line 1 column 9"},
      {"control character when skipped", "{\"x\":\"a\x01\"}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 7"},
      {"control character in a skipped array", "{\"x\":[\"a\x01\"]}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 8"},
      {"line feed when skipped", "{\"x\":\"a\nb\"}",
       "bad manifest: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 7"},
      {"skipped value as a member name", R"({"x":{[]:1}})",
       "bad manifest: key must be a string at line 1 column 7"},
      {"10,000 open arrays in a skipped member", "{\"x\":" + std::string(10000, '['),
       "bad manifest: EOF while parsing a list at line 1 column 10005"},
      {"unmatched bracket deep inside a skipped member",
       "{\"x\":" + nested(10000, '[', "1", ']') + "]}",
       "bad manifest: expected `,` or `}` at line 1 column 20007"},

      // Positions on multi-line documents.
      {"map where a sequence belongs, on the next line",
       "{\n  \"version\": \"1\",\n  \"files\":\n    {}\n}",
       "bad manifest: invalid type: map, expected a sequence at line 4 column 4"},
      {"value at the start of a line", "{\n\"version\":\n[]}",
       "bad manifest: invalid type: sequence, expected a string at line 3 column 0"},
      {"pretty-printed entry",
       doc("{\n  \"version\": \"1\",\n  \"files\": [\n    {\n"
           "      \"path\": \"a\",\n      \"sha256\": \"#H\",\n"
           "      \"size\": -5\n    }\n  ]\n}\n"),
       "bad manifest: invalid value: integer `-5`, expected u64 at line 7 column 16"},
      {"missing field on the closing line", "{\n  \"version\": \"1\"\n}\n",
       "bad manifest: missing field `protocol` at line 3 column 1"},
      {"carriage return counts in the column", "{\r\n\"version\":5\r\n}",
       "bad manifest: invalid type: integer `5`, expected a string at line 2 column 11"},
      {"carriage returns alone start no line", "{\r\"version\":\r5}",
       "bad manifest: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"columns count bytes", "[\"\xC3\xA4\xC3\xA4\",1,\"a\",[[\"a\",\"h\",-1]]]",
       "bad manifest: invalid value: integer `-1`, expected u64 at line 1 column 26"},

      // Checks after reading, in order.
      {"unsafe path", doc(R"(["1",1,"../a",[["../a","#H",1]]])"), "unsafe path in manifest: ../a"},
      {"digest of 63 characters", R"(["1",1,"a",[["a",")" + kHash.substr(1) + R"(",1]]])",
       "bad manifest: sha256 of a"},
      {"digest of 65 characters", R"(["1",1,"a",[["a",")" + kHash + R"(0",1]]])",
       "bad manifest: sha256 of a"},
      {"digest with a non-hex character", R"(["1",1,"a",[["a","g)" + kHash.substr(1) + R"(",1]]])",
       "bad manifest: sha256 of a"},
      {"digest fault before a later path fault",
       doc(R"(["1",1,"a",[["a","#H0",1],["../b","#H",1]]])"), "bad manifest: sha256 of a"},
      {"path fault before a later digest fault",
       doc(R"(["1",1,"a",[["../b","#H",1],["a","#H0",1]]])"), "unsafe path in manifest: ../b"},
      {"path checked before the digest of the same entry", R"(["1",1,"a",[["/a","x",1]]])",
       "unsafe path in manifest: /a"},
      {"first bad entry decides", doc(R"(["1",1,"a",[["a","#H",1],["b","x",1],["c","y",1]]])"),
       "bad manifest: sha256 of b"},
      {"path kept as written in the error", doc(R"(["1",1,"a",[["a\\b","#H",1]]])"),
       "unsafe path in manifest: a\\b"},

      // The launcher's own names, at the top of the install directory only.
      {"work directory's staged file",
       doc(R"(["1",1,"a",[[".update/new/a","#H",1],["a","#H",1]]])"),
       "unsafe path in manifest: .update/new/a"},
      {"work directory's backup", doc(R"(["1",1,"a",[["a","#H",1],[".update/old/a","#H",1]]])"),
       "unsafe path in manifest: .update/old/a"},
      {"work directory itself", doc(R"(["1",1,"a",[["a","#H",1],[".update","#H",1]]])"),
       "unsafe path in manifest: .update"},
      {"log", doc(R"(["1",1,"a",[["a","#H",1],["launcher.log","#H",1]]])"),
       "unsafe path in manifest: launcher.log"},
      {"log as a directory", doc(R"(["1",1,"a",[["a","#H",1],["launcher.log/x","#H",1]]])"),
       "unsafe path in manifest: launcher.log/x"},
      {"installed manifest with a trailing separator",
       doc(R"(["1",1,"a",[["a","#H",1],["installed.json/","#H",1]]])"),
       "unsafe path in manifest: installed.json/"},
      {"launcher name refused before the entry's digest",
       R"(["1",1,"a",[["installed.json","x",1]]])", "unsafe path in manifest: installed.json"},
      {"the same names deeper down are the release's",
       doc(R"(["1",1,"d/.update",[["d/.update","#H",1],["d/launcher.log","#H",2],["d/installed.json","#H",3]]])"),
       Manifest{"1",
                1,
                "d/.update",
                {{"d/.update", kHash, 1},
                 {"d/launcher.log", kHash, 2},
                 {"d/installed.json", kHash, 3}}}},

      // Entries for one file.
      {"one path twice", doc(R"(["1",1,"a",[["a","#H",1],["b","#H",1],["a","#H",2]]])"),
       "bad manifest: a names the same file as an earlier entry"},
      {"one path in two spellings", doc(R"(["1",1,"a",[["d//a/","#H",1],["d/./a","#H",2]]])"),
       "bad manifest: d/./a names the same file as an earlier entry"},
#ifdef _WIN32
      {"paths that differ only in case",
       doc(R"(["1",1,"a",[["a","#H",1],["Data/a.bin","#H",1],["data/A.bin","#H",2]]])"),
       "bad manifest: data/A.bin names the same file as an earlier entry"},
      {"work directory in another case",
       doc(R"(["1",1,"a",[["a","#H",1],[".UPDATE/new/a","#H",1]]])"),
       "unsafe path in manifest: .UPDATE/new/a"},
#else
      {"paths that differ only in case are two files",
       doc(R"(["1",1,"a",[["Data/a.bin","#H",1],["data/A.bin","#H",2],["a","#H",3],[".UPDATE/a","#H",4]]])"),
       Manifest{"1",
                1,
                "a",
                {{"Data/a.bin", kHash, 1},
                 {"data/A.bin", kHash, 2},
                 {"a", kHash, 3},
                 {".UPDATE/a", kHash, 4}}}},
#endif
      // Game paths that Windows would start as another file.
      {"game with a trailing dot", doc(R"(["1",1,"game.exe.",[["game.exe.","#H",1]]])"),
       "bad manifest: game.exe. is not a name Windows starts as written"},
      {"game with a trailing blank", doc(R"(["1",1,"game.exe ",[["game.exe ","#H",1]]])"),
       "bad manifest: game.exe  is not a name Windows starts as written"},
      {"game in a directory with a trailing dot",
       doc(R"(["1",1,"bin./game.exe",[["bin./game.exe","#H",1]]])"),
       "bad manifest: bin./game.exe is not a name Windows starts as written"},
      {"game named like a device", doc(R"(["1",1,"CON",[["CON","#H",1]]])"),
       "bad manifest: CON is not a name Windows starts as written"},
      {"game named like a device with an extension",
       doc(R"(["1",1,"bin/nul.exe",[["bin/nul.exe","#H",1]]])"),
       "bad manifest: bin/nul.exe is not a name Windows starts as written"},
      {"game named like a numbered device", doc(R"(["1",1,"Com7 .exe",[["Com7 .exe","#H",1]]])"),
       "bad manifest: Com7 .exe is not a name Windows starts as written"},
      {"game named like a superscript-numbered device",
       doc("[\"1\",1,\"LPT\u00b2.exe\",[[\"LPT\u00b2.exe\",\"#H\",1]]]"),
       "bad manifest: LPT\u00b2.exe is not a name Windows starts as written"},
      {"other files may have such names, games may be near them",
       doc(R"(["1",1,"bin/console.exe",[["bin/console.exe","#H",1],["notes.","#H",1],["nul","#H",1],["com0.exe","#H",1]]])"),
       Manifest{"1",
                1,
                "bin/console.exe",
                {{"bin/console.exe", kHash, 1},
                 {"notes.", kHash, 1},
                 {"nul", kHash, 1},
                 {"com0.exe", kHash, 1}}}},
      {"empty files", R"(["1",1,"bin/game.exe",[]])",
       "bad manifest: bin/game.exe is not among the files"},
      {"game differs in case", doc(R"(["1",1,"Bin/game.exe",[["bin/game.exe","#H",1]]])"),
       "bad manifest: Bin/game.exe is not among the files"},
      {"game uses a backslash", doc(R"(["1",1,"bin\\game.exe",[["bin/game.exe","#H",1]]])"),
       "bad manifest: bin\\game.exe is not among the files"},
      {"reading fault before the checks", doc(R"(["1",1,"x",[["../a","#H",1]],0])"),
       "bad manifest: trailing characters at line 1 column 92"},
  };
}

// Holds no state; it only gives TEST_P its parameter type. Each record of cases() runs as a test
// of its own, so one failing document does not keep the others from being tried.
class Documents : public ::testing::TestWithParam<Case> {};

TEST_P(Documents, ReadAsExpected) {
  const Case& c = GetParam();
  // Reading faults win over the checks that follow. ["1",1,"x",[["../a","#H",1]],0] is refused for
  // its fifth element, at column 92, and not for "../a". After reading, the first bad entry
  // decides, and within an entry the path is checked before the digest.
  auto result = parse_manifest(c.document);
  // get_if yields null when the record holds a Manifest, which leads to the other branch. The
  // variant has just these two alternatives, so std::get there finds what it asks for.
  if (const auto* error = std::get_if<std::string>(&c.expected)) {
    // An ASSERT, because the next line asks for the error, and a result that holds a value has
    // none to give.
    ASSERT_FALSE(result.has_value()) << "accepted";
    // The whole text is compared, position included: a reader that names the right fault but stops
    // one byte later fails here.
    EXPECT_EQ(result.error().message(), *error);
  } else {
    // The streamed message is evaluated only when the assertion fails, and in that case there is
    // an error to ask for.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, std::get<Manifest>(c.expected));
  }
}

// gtest allows only letters, digits and underscores in a test's name and no two names alike, while
// the records' names contain blanks, commas and hyphens. The last argument is the generator that
// supplies the names to use.
INSTANTIATE_TEST_SUITE_P(ParseManifest, Documents, ::testing::ValuesIn(cases()), test::CaseName());

// The game read alone is the game read whole, and is refused where the
// whole reader refuses it for the game's sake.
TEST(ParseManifestGame, AgreesWithTheWholeReaderOnTheGame) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto whole = parse_manifest(c.document);
    // Agreement is asked for in one direction only. Where the whole reader refuses a document,
    // this loop claims nothing about the game read alone; the list below pins some of those
    // documents one by one.
    if (!whole) continue;
    auto alone = parse_manifest_game(c.document);
    // A refusal ends the test here, since the comparison that follows dereferences the result.
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    EXPECT_EQ(*alone, whole->game);
  }
  // The first record is accepted, with the game as its `expected`; the other four are refused. In
  // that first one the game is named after the files, so entries that went by before the game was
  // known still have to count as listing it. The last one shows that finding the game's entry is
  // not enough: the document breaks off right after it and is refused.
  const struct {
    const char* name;
    std::string document;
    std::string expected;  // the game, or the error's message
  } refused[] = {
      {"game after the files",
       doc(R"({"files":[["a","#H",1],["bin/g.exe","#H",1]],"version":"1","protocol":1,)"
           R"("game":"bin/g.exe"})"),
       "bin/g.exe"},
      {"game not listed", doc(R"(["1",1,"b",[["a","#H",1]]])"),
       "bad manifest: b is not among the files"},
      {"game a launcher name", doc(R"(["1",1,"launcher.lock",[["launcher.lock","#H",1]]])"),
       "unsafe path in manifest: launcher.lock"},
      {"game Windows would change", doc(R"(["1",1,"g.exe.",[["g.exe.","#H",1]]])"),
       UpdateError::GameNameNotKept("g.exe.").message()},
      {"cut off", doc(R"(["1",1,"a",[["a","#H",1])"),
       "bad manifest: EOF while parsing a list at line 1 column 86"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto alone = parse_manifest_game(c.document);
    // Game and error message are folded into one string, so a single comparison covers both
    // outcomes. When a game was expected and the document is refused, the failure shows the
    // reason.
    EXPECT_EQ(alone ? *alone : alone.error().message(), c.expected);
  }
}

// A manifest read for a few of its entries is checked whole all the same:
// it is accepted exactly where the whole reader accepts it, and keeps what
// it is asked to keep.
TEST(ParseManifestFiltered, AcceptsWhatTheWholeReaderAcceptsAndKeepsWhatItIsAsked) {
  // The three filters cover the possible outcomes: this one wants the full list, `none` leaves at
  // most the game's entry, and `data` can split a list. In kTwoFiles `data` wants data/a.pak but
  // not bin/game.exe, which may stay only because it is the game.
  const EntryFilter all = [](const Entry&) { return true; };
  const EntryFilter none = [](const Entry&) { return false; };
  // Looks at the path as written, so "data/a.pak" matches and "Data/a.bin" does not, on Windows as
  // elsewhere.
  const EntryFilter data = [](const Entry& entry) { return entry.path.starts_with("data/"); };
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Read once without a filter for each document; the three filtered readings below are all
    // measured against this result.
    auto whole = parse_manifest(c.document);
    for (const EntryFilter* keep : {&all, &none, &data}) {
      auto filtered = parse_manifest(c.document, *keep);
      // If the two disagree, exactly one of them was refused, and the text shown is that one's:
      // when `filtered` has a value the error must be in `whole`, and the other way round. Asking
      // without this choice could call error() on a result that holds a value.
      ASSERT_EQ(filtered.has_value(), whole.has_value())
          << (filtered ? whole.error().message() : filtered.error().message());
      // A document with several faults may be refused for another of them.
      if (!whole) continue;
      // A filter may shorten the list of files and nothing else; these three have to come through
      // unchanged whichever entries are dropped.
      EXPECT_EQ(filtered->version, whole->version);
      EXPECT_EQ(filtered->protocol, whole->protocol);
      EXPECT_EQ(filtered->game, whole->game);
      // The game's own entry is kept too where the game comes first.
      auto kept = [&](const std::vector<Entry>& files) {
        // Applied to both lists before they are compared. On the whole reader's list it works out
        // which entries the filter should have kept. The game's entry is left out on both sides,
        // because whether the filtered list holds it depends on where the game stands in the
        // document.
        std::vector<Entry> out;
        for (const Entry& entry : files) {
          // The game is matched as written, which is also how the reader looks for it:
          // "Bin/game.exe" is not found in a list that has "bin/game.exe".
          if ((*keep)(entry) && entry.path != whole->game) out.push_back(entry);
        }
        return out;
      };
      // The order of the entries counts as well. For kTwoFiles, `none` gives two empty lists, and
      // `data` gives data/a.pak alone on both sides.
      EXPECT_EQ(kept(filtered->files), kept(whole->files));
      // The comparison above cannot notice an entry that was kept against the filter, because
      // kept() removes it before comparing. This loop goes through the list as the reader returned
      // it, where the game's entry is the one permitted extra.
      for (const Entry& entry : filtered->files)
        EXPECT_TRUE((*keep)(entry) || entry.path == whole->game) << entry.path;
    }
  }
  // Faults in entries that are not kept, and a game named after the files.
  const struct {
    const char* name;
    std::string document;
    std::string expected;  // the kept paths, or the error's message
  } documents[] = {
      {"unsafe path dropped", doc(R"(["1",1,"g",[["g","#H",1],["../x","#H",1]]])"),
       "unsafe path in manifest: ../x"},
      {"bad digest dropped", doc(R"(["1",1,"g",[["g","#H",1],["x","00",1]]])"),
       "bad manifest: sha256 of x"},
      {"listed twice dropped", doc(R"(["1",1,"g",[["g","#H",1],["x","#H",1],["x","#H",2]]])"),
       UpdateError::PathListedTwice("x").message()},
      {"game after the files",
       doc(R"({"files":[["a","#H",1],["g","#H",1]],"version":"1","protocol":1,"game":"g"})"), ""},
      {"game after the files, not listed",
       doc(R"({"files":[["a","#H",1]],"version":"1","protocol":1,"game":"g"})"),
       "bad manifest: g is not among the files"},
  };
  for (const auto& c : documents) {
    SCOPED_TRACE(c.name);
    // The filter wants nothing, so the unsafe path, the bad digest and the repeated "x" sit in
    // entries that are dropped, and still have to be found. For "x" this means that the reader
    // must remember paths it does not keep, or the second one would look new.
    auto filtered = parse_manifest(c.document, none);
    // Each kept path is followed by ";", so a document accepted with nothing kept gives "", while
    // one that kept g would give "g;". The empty text is expected where the game comes after the
    // files: when g's entry went by, it was not yet known to be the game.
    std::string got;
    if (!filtered) {
      got = filtered.error().message();
    } else {
      for (const Entry& entry : filtered->files)
        got += entry.path + ";";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ParseManifest, ReadingFaultsAreBadManifestAndPathFaultsUnsafePath) {
  // The shortest text that breaks off inside an object, so reading fails before there is any entry
  // to check.
  auto cut = parse_manifest("{");
  ASSERT_FALSE(cut.has_value());
  // Only the kind is compared here; the text and its position are the table's business.
  EXPECT_EQ(cut.error().kind(), UpdateError::Kind::BadManifest);
  // The JSON is well formed and the digest valid, so what is left to refuse is the colon in the
  // path. The error carries the path as written.
  auto unsafe = parse_manifest(doc(R"(["1",1,"a",[["C:a","#H",1]]])"));
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error(), UpdateError::UnsafePath("C:a"));
  // An empty string is a well-formed value, so reading succeeds and the digest check is what
  // refuses it.
  auto digest = parse_manifest(R"(["1",1,"a",[["a","",1]]])");
  ASSERT_FALSE(digest.has_value());
  // The error is built from the bare text. The "bad manifest: " in front of it in the table's
  // expectations is added by message().
  EXPECT_EQ(digest.error(), UpdateError::BadManifest("sha256 of a"));
}

// The parsing cases of the public JSON test suite, each as the value of an
// unknown member: every document the suite calls valid must be skipped, every
// one it calls invalid refused, and a mainstream JSON library must agree.
std::filesystem::path shared_testdata() {
  // The environment variable goes before the path that was built in, and is taken as it stands.
  // Set but empty it still counts: getenv then returns an empty string, not null, and the data is
  // looked for relative to the working directory.
  if (const char* dir = std::getenv("QZ_SHARED_TESTDATA")) return dir;
  // The macro has to expand to something a path can be made from, such as a string literal.
  // lexically_normal folds ".." segments in the text alone, without looking at the disk or
  // following links.
  return std::filesystem::path(QZ_SHARED_TESTDATA).lexically_normal();
}

TEST(ParseManifest, JsonTestSuiteAsSkippedMember) {
  const std::filesystem::path dir = shared_testdata() / "JSONTestSuite" / "test_parsing";
  // Without the directory the test fails here with its path, not by an exception from the
  // directory_iterator below.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
  int accepted = 0, refused = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string name = file.path().filename().string();
    // A directory is listed in no particular order, so the file's name, not its turn, is what
    // identifies a failure.
    SCOPED_TRACE(name);
    // The suite's files are complete documents; as the value of "x" they go through the code that
    // skips values. Wrapping does not mend a bad one: with a surplus bracket, as in [1]], the
    // second bracket stands where the manifest needs a comma or its closing brace, and is refused
    // there.
    const std::string document = with_unknown_member(test::read_file(file.path()));
    auto result = parse_manifest(document);
    // The library gets the same wrapped text, so both judge the same bytes. accept() only checks
    // whether the text is valid JSON and answers with a bool, without throwing on a syntax error.
    const bool library_accepts = nlohmann::json::accept(document);
    // The prefixes are the suite's own: y_ has to be accepted, n_ refused. Files with another
    // prefix, such as i_ for what the suite leaves to the implementation, are still parsed, but no
    // outcome is expected of them and they are not counted.
    if (name.starts_with("y_")) {
      if (!result) {
        // Records the failure without leaving the test, so the remaining files are still tried;
        // the else keeps the refused result from being dereferenced.
        ADD_FAILURE() << "refused: " << result.error().message();
      } else {
        // Being accepted is not enough: the members around the skipped value have to come out as
        // if it had not been there.
        EXPECT_EQ(*result, kMinimal);
      }
      EXPECT_TRUE(library_accepts);
      ++accepted;
    } else if (name.starts_with("n_")) {
      // Unlike a refusal in the branch above, an acceptance here ends the test, because the two
      // checks that follow call error().
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), UpdateError::Kind::BadManifest);
      // Faults found while reading name their position, while the checks after reading, such as
      // "sha256 of a", name none. This ties the refusal to the JSON itself and not to the contents
      // of the manifest.
      EXPECT_NE(result.error().text().find(" at line "), std::string::npos);
      EXPECT_FALSE(library_accepts);
      ++refused;
    }
  }
  // In an empty directory, or one whose files carry neither prefix, the loop would pass without
  // having checked anything. Both counters have to move, since either half alone would leave the
  // other rule untested.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qz
