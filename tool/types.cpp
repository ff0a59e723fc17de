// SPDX-License-Identifier: BSD-2-Clause
// bootwright types: the image types linked into the tool, with their numbers.
#include "args.h"
#include "commands.h"
#include "json_text.h"
#include "type_registry.h"

#include <nlohmann/json.hpp>

namespace bw::tool {
namespace {

// Lists the known image types with their numbers, as text lines or as one JSON document; both
// forms skip null entries.
struct types_args {
	bool json = false;
};

constexpr option types_options[] = {
	opt<&types_args::json>("json").help("print one JSON document instead of text"),
};

} // namespace

const command_info types_info = {
	nullptr,
	"types",
	"list the image types this tool knows",
	types_options,
	{},
	"  Lists the image types that this tool knows, with their numbers.\n",
	"bootwright types\n",
};

int types_command(const std::vector<std::string> &args)
{
	types_args a;
	// A value here is the final exit code, so the command ends before listing anything.
	if (const auto done = parse_command(types_info, args, a))
		return *done;
	const auto types = image_types();
	if (a.json) {
		// The explicit array keeps "types" as [] when no entry is added.
		nlohmann::json doc = {{"types", nlohmann::json::array()}};
		for (const image_type_desc *desc : types)
			if (desc) {
				const int number = image_type_number(*desc);
				// A negative number becomes JSON null, so each object still carries both keys.
				doc["types"].push_back(
					{{"number", number < 0 ? nlohmann::json(nullptr)
							       : nlohmann::json(number)},
					 {"name", desc->name}});
			}
		say("%s\n", json_text(doc, 2).c_str());
		return exit_ok;
	}
	if (types.empty())
		say("no image types are built into this tool\n");
	for (const image_type_desc *desc : types) {
		if (!desc)
			continue;
		const int number = image_type_number(*desc);
		// The dash stands in for a negative number and sits in the last column of the %3d field,
		// so names line up for numbers up to 999.
		if (number < 0)
			say("  -  %s\n", desc->name);
		else
			say("%3d  %s\n", number, desc->name);
	}
	return exit_ok;
}

} // namespace bw::tool
