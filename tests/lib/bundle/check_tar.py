#!/usr/bin/python3
"""Independent check of a bundle tar file: header fields, entry order,
compact manifest.json with its member order and nulls, sort keys and every
digest. Prints a summary as JSON; exits 1 with the first problem found."""
import gzip
import hashlib
import json
import sys
import tarfile

IMAGE_KEYS = ["Refs", "Layers", "Config", "Manifest", "Tag", "OrigRef", "Labels"]
INDEX_KEYS = ["Refs", "Images", "Indexes", "MediaType", "Digest", "Raw", "Tag", "OrigRef", "Labels"]
NONDIST = ("application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",)


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def sha(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def main(path):
    data = open(path, "rb").read()
    tf = tarfile.open(path)
    members = tf.getmembers()
    blobs = {}
    for m in members:
        hdr = data[m.offset:m.offset + 512]
        if hdr[257:263] != b"ustar\x00" or hdr[263:265] != b"00":
            fail("%s: not a ustar header" % m.name)
        if not m.isreg() or m.mode != 0o644 or m.uid or m.gid or m.uname or m.gname or m.mtime:
            fail("%s: header fields %r" % (m.name, (m.type, oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.mtime)))
        if hdr[100:108] != b"0000644\x00":
            fail("%s: mode field %r" % (m.name, hdr[100:108]))
        blobs[m.name] = tf.extractfile(m).read()
    last = members[-1]
    end = last.offset_data + ((last.size + 511) // 512) * 512
    if len(data) < end + 1024 or data[end:end + 1024] != b"\0" * 1024:
        fail("archive does not end with two zero blocks")
    names = [m.name for m in members]
    if names[0] != "manifest.json":
        fail("first entry is %s" % names[0])
    raw = blobs["manifest.json"].decode()
    doc = json.loads(raw)
    if json.dumps(doc, separators=(",", ":")) != raw:
        fail("manifest.json is not compact JSON")
    layers = {}
    items = []

    def check_image(img):
        if list(img) != IMAGE_KEYS:
            fail("image members %r" % list(img))
        man, cfg = img["Manifest"], img["Config"]
        if list(man) != ["MediaType", "Digest", "Raw"] or list(cfg) != ["Digest", "Raw"]:
            fail("manifest/config members")
        if sha(man["Raw"].encode()) != man["Digest"] or sha(cfg["Raw"].encode()) != cfg["Digest"]:
            fail("digest of manifest or config raw")
        m = json.loads(man["Raw"])
        if m["config"]["digest"] != cfg["Digest"]:
            fail("config digest differs from the manifest's")
        want = [(l["mediaType"], l["digest"], l["size"]) for l in m.get("layers", [])]
        got = [(l["MediaType"], l["Digest"], l["Size"]) for l in (img["Layers"] or [])]
        if want != got:
            fail("layers %r != %r" % (got, want))
        if img["Layers"] == []:
            fail("empty Layers must be null")
        for l in img["Layers"] or []:
            if list(l) != ["MediaType", "Digest", "DiffID", "Size"]:
                fail("layer members %r" % list(l))
            if l["MediaType"] not in NONDIST:
                layers[l["Digest"]] = l
        if img["Labels"] == {} or len(img["Refs"]) != 1:
            fail("Labels or Refs")
        return man["Digest"] + "/" + cfg["Digest"]

    def check_index(idx):
        if list(idx) != INDEX_KEYS:
            fail("index members %r" % list(idx))
        if sha(idx["Raw"].encode()) != idx["Digest"]:
            fail("index digest")
        for child in (idx["Images"] or []) + (idx["Indexes"] or []):
            for k in ("Tag", "OrigRef", "Labels"):
                if child[k] != idx[k]:
                    fail("child %s differs from the index's" % k)
            repo = idx["Refs"][0].split("@")[0]
            digest = child["Manifest"]["Digest"] if "Manifest" in child else child["Digest"]
            if child["Refs"] != [repo + "@" + digest]:
                fail("child Refs %r" % child["Refs"])
        for child in idx["Images"] or []:
            check_image(child)
        for child in idx["Indexes"] or []:
            check_index(child)
        return idx["Digest"]

    keys = []
    for el in doc:
        if list(el) != ["ImageIndex", "Image"] or (el["Image"] is None) == (el["ImageIndex"] is None):
            fail("element %r" % list(el))
        if el["Image"] is not None:
            img = el["Image"]
            keys.append(check_image(img))
            items.append({"kind": "image", "digest": img["Manifest"]["Digest"], "ref": img["Refs"][0],
                          "tag": img["Tag"], "origref": img["OrigRef"], "labels": img["Labels"]})
        else:
            idx = el["ImageIndex"]
            keys.append(check_index(idx))
            items.append({"kind": "index", "digest": idx["Digest"], "ref": idx["Refs"][0], "tag": idx["Tag"],
                          "origref": idx["OrigRef"], "labels": idx["Labels"],
                          "children": len(idx["Images"] or []) + len(idx["Indexes"] or [])})
    if keys != sorted(keys):
        fail("descriptors are not sorted by their keys")
    want_names = sorted("sha256-%s.tar.gz" % d.split(":")[1] for d in layers)
    if names[1:] != want_names:
        fail("layer entries %r, expected %r" % (names[1:], want_names))
    for d, l in layers.items():
        blob = blobs["sha256-%s.tar.gz" % d.split(":")[1]]
        if sha(blob) != d or len(blob) != l["Size"]:
            fail("layer %s content" % d)
        if l["MediaType"].endswith("gzip") and sha(gzip.decompress(blob)) != l["DiffID"]:
            fail("layer %s DiffID" % d)
    print(json.dumps({"entries": names, "items": items}))


main(sys.argv[1])
