// SPDX-License-Identifier: BSD-2-Clause
// Soundness of the loader's verdict, as a property: whenever a configuration
// of a reworked signed FIT is reported verified, what a loader booting it
// reads is what the key holder signed. That is the configuration's
// properties and each image it names, with all the image's properties, its
// cipher node and its data wherever it lies, each found by the tree
// library's first-match look-ups, equal to the same in one of the signed
// originals.
//
// The inputs are the signed FITs of fuzz/data mutated byte by byte and node
// by node: subtrees copied elsewhere, nodes renamed to empty, '/'-bearing,
// unit-address or sibling names, nodes duplicated, and "hashed-nodes"
// rewritten to name copies in any spelling. Signatures are real: a forged
// one is what the property looks for.
#include "fit_verdict.h"
#include "fuzz_support.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace bw::fuzz;

namespace {

const std::vector<uint8_t> &keys()
{
	static const std::vector<uint8_t> tree = fixed_tree("control.dtb");
	return tree;
}

const std::vector<std::vector<uint8_t>> &originals()
{
	static const std::vector<std::vector<uint8_t>> signed_fits = [] {
		std::vector<std::vector<uint8_t>> fits = {fixed_tree("fit.dtb"),
							  fixed_tree("fit-ext.dtb")};
		for (const auto &fit : fits)
			if (fit_loader_verify(fit.data(), fit.size(), keys().data(), keys().size(),
					      nullptr, nullptr, nullptr) != 0)
				std::abort(); // the originals must verify, or nothing is tested
		return fits;
	}();
	return signed_fits;
}

// ---- what a loader reads ----

using bytes = std::vector<uint8_t>;

bool same_prop(const bytes &a, int na, const bytes &b, int nb, const char *name)
{
	int la = 0, lb = 0;
	const void *pa = fdt_getprop(a.data(), na, name, &la);
	const void *pb = fdt_getprop(b.data(), nb, name, &lb);
	if (!pa || !pb)
		return !pa && !pb;
	return la == lb && std::memcmp(pa, pb, size_t(la)) == 0;
}

bool is_data_location(const char *name)
{
	for (const char *p : {"data", "data-size", "data-offset", "data-position"})
		if (std::strcmp(p, name) == 0)
			return true;
	return false;
}

// Every property name of either node, looked up first-match in both.
bool same_props(const bytes &a, int na, const bytes &b, int nb, bool skip_data)
{
	for (const auto &[tree, node] : {std::pair{&a, na}, std::pair{&b, nb}}) {
		int prop;
		fdt_for_each_property_offset (prop, tree->data(), node) {
			const char *name = nullptr;
			if (!fdt_getprop_by_offset(tree->data(), prop, &name, nullptr) || !name)
				return false;
			if (skip_data && is_data_location(name))
				continue;
			if (!same_prop(a, na, b, nb, name))
				return false;
		}
	}
	return true;
}

bool same_data(const bytes &a, int na, const bytes &b, int nb)
{
	fit_data_location la, lb;
	const char *why = nullptr;
	const bool ha = fit_image_find_data(a.data(), na, a.data(), a.size(), &la, &why) == 0;
	const bool hb = fit_image_find_data(b.data(), nb, b.data(), b.size(), &lb, &why) == 0;
	if (!ha || !hb)
		return ha == hb;
	return la.size == lb.size && std::memcmp(la.data, lb.data, la.size) == 0;
}

bool same_node(const bytes &a, const bytes &b, const std::string &path, bool image)
{
	const int na = fdt_path_offset(a.data(), path.c_str());
	const int nb = fdt_path_offset(b.data(), path.c_str());
	if (na < 0 || nb < 0)
		return na < 0 && nb < 0;
	if (!same_props(a, na, b, nb, image))
		return false;
	if (!image)
		return true;
	if (!same_data(a, na, b, nb))
		return false;
	const int ca = fdt_subnode_offset(a.data(), na, "cipher");
	const int cb = fdt_subnode_offset(b.data(), nb, "cipher");
	if (ca < 0 || cb < 0)
		return ca < 0 && cb < 0;
	return same_props(a, ca, b, cb, false);
}

constexpr const char *boot_props[] = {"kernel",   "fdt",  "ramdisk", "loadables",
				      "firmware", "fpga", "setup",   "standalone"};

// Configuration `name` as a loader booting it reads it, in `a` and `b`.
bool same_boot(const bytes &a, const bytes &b, const std::string &name)
{
	const std::string conf = "/configurations/" + name;
	if (!same_node(a, b, conf, false))
		return false;
	const int node = fdt_path_offset(b.data(), conf.c_str());
	if (node < 0)
		return true;
	for (const char *prop : boot_props) {
		int len = 0;
		const char *v = static_cast<const char *>(fdt_getprop(b.data(), node, prop, &len));
		if (!v || len <= 0 || v[len - 1] != '\0')
			continue;
		for (int pos = 0; pos < len; pos += int(std::strlen(v + pos)) + 1)
			if (!same_node(a, b, "/images/" + std::string(v + pos), true))
				return false;
	}
	return true;
}

struct judged {
	std::vector<std::string> verified;
};

void note(void *arg, const fit_verdict *v)
{
	if (v->verdict == FIT_VERDICT_VERIFIED && std::strcmp(v->what, "configuration") == 0)
		static_cast<judged *>(arg)->verified.emplace_back(v->name);
}

// ---- node-wise mutations ----

std::vector<int> nodes_of(const void *fdt)
{
	std::vector<int> nodes;
	int depth = 0;
	for (int n = 0; n >= 0 && depth >= 0 && nodes.size() < 512;
	     n = fdt_next_node(fdt, n, &depth))
		nodes.push_back(n);
	return nodes;
}

// Copies node `from` of `src` (with its subtree) as a subnode `name` of
// `parent` in `dst`; returns the new node or a negative error.
int copy_subtree(const void *src, int from, void *dst, int parent, const char *name, int depth = 0)
{
	if (depth > 8)
		return -FDT_ERR_BADSTRUCTURE;
	int node = fdt_add_subnode(dst, parent, "bw-fuzz-copy");
	if (node < 0)
		return node;
	if (int err = fdt_set_name(dst, node, name))
		return err;
	int prop;
	fdt_for_each_property_offset (prop, src, from) {
		const char *pname = nullptr;
		int len = 0;
		const void *v = fdt_getprop_by_offset(src, prop, &pname, &len);
		if (!v || !pname)
			return -FDT_ERR_BADSTRUCTURE;
		if (int err = fdt_setprop(dst, node, pname, v, len))
			return err;
	}
	int child;
	fdt_for_each_subnode (child, src, from) {
		const char *cname = fdt_get_name(src, child, nullptr);
		if (!cname)
			return -FDT_ERR_BADSTRUCTURE;
		const int r = copy_subtree(src, child, dst, node, cname, depth + 1);
		if (r < 0)
			return r;
	}
	return node;
}

std::string path_of(const void *fdt, int node)
{
	char buf[512];
	return fdt_get_path(fdt, node, buf, sizeof(buf)) == 0 ? buf : "/";
}

// A path to `node` spelt one of the ways a walk that glues names might read
// it.
std::string spelling(const std::string &path, std::mt19937 &rng)
{
	switch (rng() % 6) {
	case 0:
		return path + "/";
	case 1:
		return "/" + path;
	case 2: {
		std::string p = path;
		const size_t slash = p.find('/', 1);
		return slash == p.npos ? p + "/" : p.insert(slash, "/");
	}
	case 3:
		return path + "@0";
	default:
		return path;
	}
}

void mutate_nodes(std::vector<uint8_t> &tree, std::mt19937 &rng)
{
	void *fdt = tree.data();
	const std::vector<int> nodes = nodes_of(fdt);
	if (nodes.size() < 2)
		return;
	const int a = nodes[1 + rng() % (nodes.size() - 1)];
	const int b = nodes[rng() % nodes.size()];
	static const char *const names[] = {"",        "a/b",    "images@0", "configurations@0",
					    "kernel",  "conf-1", "x@1@2",    "images",
					    "fdt-1@1", "hash-1", "/",        "configurations"};
	switch (rng() % 5) {
	case 0: { // copy a subtree elsewhere, under a chosen or its own name
		const std::vector<uint8_t> before = tree;
		const char *name = rng() % 2 ? names[rng() % std::size(names)]
					     : fdt_get_name(before.data(), a, nullptr);
		copy_subtree(before.data(), a, fdt, b, name ? name : "");
		break;
	}
	case 1: // rename
		fdt_set_name(fdt, a, names[rng() % std::size(names)]);
		break;
	case 2: { // a duplicate beside the node
		const std::vector<uint8_t> before = tree;
		const int parent = fdt_parent_offset(before.data(), a);
		const char *name = fdt_get_name(before.data(), a, nullptr);
		if (parent >= 0 && name)
			copy_subtree(before.data(), a, fdt, parent, name);
		break;
	}
	case 3: { // hashed-nodes pointing at a copy, in any spelling
		const std::vector<int> now = nodes_of(fdt);
		std::string list;
		const int count = 1 + int(rng() % 8);
		for (int i = 0; i < count; i++)
			list += spelling(path_of(fdt, now[rng() % now.size()]), rng) + '\0';
		int sig = -1;
		for (const int n : now) {
			const char *name = fdt_get_name(fdt, n, nullptr);
			if (name && std::strncmp(name, "signature", 9) == 0 && rng() % 2 == 0) {
				sig = n;
				break;
			}
		}
		if (sig >= 0) {
			int len = 0;
			const char *old = static_cast<const char *>(
				fdt_getprop(fdt, sig, "hashed-nodes", &len));
			if (old && len > 0 && rng() % 2)
				list = std::string(old, size_t(len)) + list;
			fdt_setprop(fdt, sig, "hashed-nodes", list.data(), int(list.size()));
		}
		break;
	}
	default:
		fdt_del_node(fdt, a);
		break;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quiet_stdout();
	originals();
	return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
					  unsigned int seed)
{
	std::mt19937 rng(seed);
	// Only a tree that can be walked safely is reworked node by node: the
	// tree library's own walks never end on some damaged trees.
	if (rng() % 3 == 0 || fdt_check_sound(data, size) != 0)
		return LLVMFuzzerMutate(data, size, max_size);
	// The tree gets room to grow; external data after it moves along.
	const uint32_t total = fdt_totalsize(data);
	const size_t tail_start = (size_t(total) + 3) & ~size_t(3);
	const std::vector<uint8_t> tail(data + std::min(tail_start, size), data + size);
	std::vector<uint8_t> tree(size_t(total) + 4096);
	if (fdt_open_into(data, tree.data(), int(tree.size())))
		return LLVMFuzzerMutate(data, size, max_size);
	for (int i = 0, n = 1 + int(rng() % 3); i < n; i++)
		mutate_nodes(tree, rng);
	if (fdt_pack(tree.data()))
		return LLVMFuzzerMutate(data, size, max_size);
	tree.resize(fdt_totalsize(tree.data()));
	tree.resize((tree.size() + 3) & ~size_t(3), 0);
	tree.insert(tree.end(), tail.begin(), tail.end());
	if (tree.size() > max_size)
		return LLVMFuzzerMutate(data, size, max_size);
	std::memcpy(data, tree.data(), tree.size());
	return tree.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<uint8_t> fit(data, data + size);
	judged j;
	const int ret = fit_loader_verify(fit.data(), fit.size(), keys().data(), keys().size(),
					  nullptr, note, &j);
	if (ret != 0 && ret != 1 && ret != -ENOEXEC)
		__builtin_trap();
	for (const std::string &name : j.verified) {
		bool signed_view = false;
		for (const auto &original : originals())
			signed_view = signed_view || same_boot(original, fit, name);
		if (!signed_view)
			__builtin_trap(); // verified, yet a loader would boot unsigned bytes
	}
	return 0;
}
