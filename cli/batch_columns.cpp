// Reading batch's header: which columns the program reads, and whether the identifiers can come.
#include "batch_columns.h"

#include <algorithm>
#include <iterator>

#include "exit_codes.h"
#include "message_text.h"

namespace miraveltoken::cli {
namespace {

// Names must be written as ComparableName writes them, or no header can match them. In each entry
// at most one of the two pointers is set; the key has neither, which is how isKey() knows it.
// Headers keep pointers into this table.
const Column kColumns[] = {
    {NameOf(Field::Type), &FieldTexts::type, nullptr},
    {NameOf(Field::ProductId), &FieldTexts::productId, nullptr},
    {NameOf(Field::DeviceName), &FieldTexts::deviceName, nullptr},
    {NameOf(Field::UserId), &FieldTexts::userId, nullptr},
    {NameOf(Field::ProjectId), &FieldTexts::projectId, nullptr},
    {NameOf(Field::GroupId), &FieldTexts::groupId, nullptr},
    {NameOf(Field::Key), nullptr, nullptr},
    {NameOf(Field::Method), &FieldTexts::method, nullptr},
    {"expires", nullptr, &ParseExpires},
    {NameOf(Field::Expiry), nullptr, &ParseEt},
};

// A header name as the program compares it: lower case, and each run of spaces, "-" and "_"
// between words one "_". Column names are written so already.
std::string ComparableName(std::string_view written) {
    // A gap is only noted here and written when the next word starts, so a run of separators gives
    // one "_" and those at either end give none: "Device - Name" becomes "device_name", and
    // "_key_" becomes "key". Only ASCII letters are lowered.
    std::string name;
    bool gap = false;
    for (const char c : TrimText(written)) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') {
            gap = true;
            continue;
        }
        if (gap && !name.empty()) {
            name += '_';
        }
        gap = false;
        name += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return name;
}

}  // namespace

std::string ColumnNames() {
    std::string names;
    for (const Column& column : kColumns) {
        names += (names.empty() ? "" : ", ") + std::string(column.name);
    }
    return names;
}

// Finds only columns the program reads: one passed through is null here, whatever its name.
bool Header::has(std::string_view columnName) const {
    return std::any_of(columns.begin(), columns.end(), [columnName](const Column* column) {
        return column != nullptr && column->name == columnName;
    });
}

Header ReadHeader(const CsvRecord& record) {
    const std::string where = "header (line " + std::to_string(record.firstLine) + ")";
    if (!record.error.empty()) {
        throw BadInput(where + ": " + record.error);
    }
    if (record.emptyLine) {
        throw BadInput(where + ": the first line must name the columns, such as " + ColumnNames());
    }
    Header header;
    header.line = record.firstLine;
    // Drops empty cells from the right end only: "key,site,," has four fields, so the width is 2
    // and trailingEmpty is 2. An empty name further left is still inside the width and is refused
    // below.
    std::size_t width = record.fields.size();
    while (width > 0 && TrimText(record.fields[width - 1]).empty()) {
        --width;
    }
    header.trailingEmpty = record.fields.size() - width;
    std::vector<std::string> comparable;
    for (std::size_t i = 0; i < width; ++i) {
        const std::string_view name = TrimText(record.fields[i]);
        if (name.empty()) {
            throw BadInput(where + ": column " + std::to_string(i + 1) + " has no name");
        }
        const std::string key = ComparableName(name);
        // Compared in the comparable form, and for passed-through columns too, so "Site ID" and
        // "site-id" count as the same column twice.
        if (std::find(comparable.begin(), comparable.end(), key) != comparable.end()) {
            throw BadInput(where + ": column " + Quoted(name) + " appears twice");
        }
        const auto* column = std::find_if(std::begin(kColumns), std::end(kColumns),
                                          [&key](const Column& c) { return c.name == key; });
        if (column == std::end(kColumns)) {
            column = nullptr;
        } else if (column->isKey()) {
            // This index serves for the record's fields as well as for columns and names, since
            // each turn of the loop either throws or adds one entry to both lists.
            header.keyIndex = i;
        }
        header.columns.push_back(column);
        header.names.emplace_back(name);
        comparable.push_back(key);
    }
    // Also true of an empty list, so a header of nothing but empty cells, such as ",,", is refused
    // here.
    if (std::all_of(header.columns.begin(), header.columns.end(),
                    [](const Column* column) { return column == nullptr; })) {
        throw BadInput(where + ": no column the program reads; name one of " + ColumnNames() +
                       " (the others are passed through)");
    }
    return header;
}

// Returns without judging when the rows can name their own types, or when the type option names no
// known type, as the identifiers needed are then not known.
void CheckHeaderGivesIdentifiers(const Header& header, const RequestText& options) {
    const std::optional<AppType> type = AppTypeFromName(TrimText(options.type));
    if (header.has(NameOf(Field::Type)) || !type) {
        return;
    }
    // Starts from the identifiers the options leave out and drops those with a column. With the
    // product given as an option and a device_name column in the header, nothing is left and the
    // run goes on. Whether a cell is blank is not looked at here.
    std::vector<Field> missing;
    for (const Field field : MissingIdentifiers(TextsOf(options), *type)) {
        if (!header.has(NameOf(field))) {
            missing.push_back(field);
        }
    }
    if (missing.empty()) {
        return;
    }
    std::string columns;
    std::string optionNames;
    for (const Field field : missing) {
        columns += (columns.empty() ? "" : " or ") + LabelOf(field, FieldNaming::Column);
        optionNames += (optionNames.empty() ? "" : " or ") + LabelOf(field, FieldNaming::Option);
    }
    // The names are shown as the header writes them, passed-through columns included, so that a
    // misspelt column can be spotted in the message.
    std::string seen;
    for (const std::string& name : header.names) {
        seen += (seen.empty() ? "" : ", ") + Quoted(name);
    }
    throw BadInput("header (line " + std::to_string(header.line) + "): no " + columns +
                   " column, and no " + optionNames + " to fill it, for type " +
                   std::string(InfoOf(*type).name) + "; the header names " + seen);
}

}  // namespace miraveltoken::cli
