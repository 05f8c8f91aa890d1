"""The model files of the local engines: catalogue, import and download.

Run by the program as
  python -I -u model_manager.py --root MODELS --action catalog|status|import|download|cancel
                                [--operation ID] [--manifest FILE] [--model KEY]
                                [--source PATH] [--overwrite]
Progress goes to standard output as plain lines; the last line is the reply, one JSON object
with "ok", "models" (the catalogue, keyed by model) and "root".

The catalogue is the fixed list of models the engines know, by tier. Downloads come only from
the manifest "model-downloads.remote.json" in the models folder, only over https, and only
for files whose SHA-256 the manifest pins: each file is fetched into a staging folder,
checked, and moved into place only when every file of the model is good, so a failed or
cancelled download leaves no file behind. An import copies a chosen file or folder the same
way.

Manifest:
  {"models": {"<key>": {"files": [{"path": "<file inside the model>", "bytes": N,
                                   "sha256": "<64 hex>", "sources": ["https://…"]}],
                        "panLink": "…", "panCode": "…"}}}
"""
import argparse
import hashlib
import json
import os
import shutil
import time
from urllib.parse import urlsplit

MODEL_EXTENSIONS = (".pt", ".bin", ".pth", ".onnx", ".model", ".safetensors")
CHUNK = 1 << 16
NO_SOURCE = "随包清单尚未提供可信下载地址，请手工导入模型。"

# key: (kind, tier, display name, location in the models folder, files of a folder model)
CATALOG = [
    ("matting-lite", "matting", 1, "轻量抠像 BiRefNet-lite", "matting/birefnet_lite.onnx", None),
    ("segment-segformer", "segment", 1, "快速人体 SegFormer-B2", "segment/segformer_b2.onnx", None),
    ("sam2-tiny-enc", "sam2", 1, "框选分割 SAM2 tiny", "sam2/tiny", ["encoder.onnx", "decoder.onnx"]),
    ("matting-std", "matting", 2, "标准抠像 BiRefNet-matting 1024", "matting/birefnet_matting_1024.onnx", None),
    ("segment-schp-atr", "segment", 2, "人体解析 SCHP ATR", "segment/schp_atr.onnx", None),
    ("segment-schp-lip", "segment", 2, "人体解析 SCHP LIP", "segment/schp_lip.onnx", None),
    ("sam2-base-enc", "sam2", 2, "框选分割 SAM2 base+", "sam2/base_plus", ["encoder.onnx", "decoder.onnx"]),
    ("matting-hr", "matting", 3, "高精抠像 HR-matting 2048", "matting/hr_matting_2048_fp16.onnx", None),
    ("segment-sapiens", "segment", 3, "精细人体 Sapiens2 0.8b", "segment/sapiens2_0.8b.safetensors", None),
    ("sam2-large-enc", "sam2", 3, "框选分割 SAM2 large", "sam2/large", ["encoder.onnx", "decoder.onnx"]),
    ("sam3-text", "sam3", 3, "打字抠 SAM3", "sam3", ["model.safetensors"]),
    ("matte-vitmatte", "matte", 3, "精修边缘 ViTMatte", "matte/vitmatte.onnx", None),
]


class Cancelled(Exception):
    pass


class Failed(Exception):
    pass


def say(text):
    print("[模型] " + text, flush=True)


def is_https(url):
    return isinstance(url, str) and urlsplit(url).scheme.lower() == "https" and bool(urlsplit(url).hostname)


def is_digest(v):
    return isinstance(v, str) and len(v) == 64 and all(c in "0123456789abcdef" for c in v.lower())


def safe_relative(path):
    """A file name inside a model: relative, no '..', no absolute part."""
    if not isinstance(path, str) or not path or path.startswith("/") or "\\" in path:
        return None
    parts = path.split("/")
    if any(p in ("", ".", "..") for p in parts):
        return None
    return os.path.join(*parts)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    return h.hexdigest()


class Manager:
    def __init__(self, opts):
        self.root = os.path.abspath(opts.root)
        self.opts = opts
        self.ops = os.path.join(self.root, ".k4-operations")
        self.staging_root = os.path.join(self.root, ".k4-staging")
        self.manifest, self.manifest_note = self.read_manifest(opts.manifest)

    def read_manifest(self, path):
        if not path:
            return {}, ""
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            models = data.get("models") if isinstance(data, dict) else None
            return (models if isinstance(models, dict) else {}), ""
        except (OSError, ValueError):
            return {}, "下载清单读不了"

    # ---- catalogue

    def files_of(self, key, location, folder_files):
        """(file inside the model, absolute path) for every file the model needs."""
        if folder_files is None:
            return [(os.path.basename(location), os.path.join(self.root, location))]
        return [(name, os.path.join(self.root, location, name)) for name in folder_files]

    def download_block(self, key, manifest_files):
        entry = self.manifest.get(key)
        if not isinstance(entry, dict):
            return {"available": False, "reason": self.manifest_note or NO_SOURCE, "urls": [], "bytes": 0}
        files = entry.get("files")
        if not isinstance(files, list) or not files:
            return {"available": False, "reason": NO_SOURCE, "urls": [], "bytes": 0}
        urls, total = [], 0
        wanted = {name for name, _ in manifest_files}
        for item in files:
            if not isinstance(item, dict) or not is_digest(item.get("sha256")) or safe_relative(item.get("path")) is None:
                return {"available": False, "reason": "下载清单缺少校验值，不能下载", "urls": [], "bytes": 0}
            if item["path"] not in wanted:
                return {"available": False, "reason": "下载清单和模型文件对不上", "urls": [], "bytes": 0}
            sources = [u for u in item.get("sources") or [] if is_https(u)]
            if not sources:
                return {"available": False, "reason": "下载清单没有加密的下载地址（只接受 https）", "urls": [], "bytes": 0}
            urls.extend(sources)
            if isinstance(item.get("bytes"), int) and item["bytes"] >= 0:
                total += item["bytes"]
        block = {"available": True, "reason": "", "urls": urls, "bytes": total}
        for k in ("panLink", "panCode"):
            if isinstance(entry.get(k), str):
                block[k] = entry[k]
        return block

    def catalog(self):
        models = {}
        for key, kind, tier, name, location, folder_files in CATALOG:
            files = self.files_of(key, location, folder_files)
            present = [p for _, p in files if os.path.isfile(p) and os.path.getsize(p) > 0]
            if len(present) == len(files):
                state = "present"
            elif present or (folder_files is not None and os.path.isdir(os.path.join(self.root, location))):
                state = "broken"
            else:
                state = "missing"
            entry = {"key": key, "kind": kind, "tier": tier, "name": name, "state": state,
                     "path": os.path.join(self.root, location),
                     "bytes": sum(os.path.getsize(p) for p in present),
                     "verificationNote": "缺少配套文件" if state == "broken" else "",
                     "download": self.download_block(key, files)}
            if folder_files is None:
                entry["file"] = location
            else:
                entry["dir"] = location
            models[key] = entry
        return models

    def reply(self, ok=True, **extra):
        out = {"ok": ok, "models": self.catalog(), "root": self.root, "operation": self.interrupted()}
        out.update(extra)
        return out

    def interrupted(self):
        """An earlier change whose process is gone: its staging is removed and reported once."""
        try:
            names = os.listdir(self.staging_root)
        except OSError:
            return None
        found = None
        for name in names:
            folder = os.path.join(self.staging_root, name)
            if name == self.opts.operation:
                continue
            try:
                with open(os.path.join(folder, "owner.json"), encoding="utf-8") as f:
                    os.kill(int(json.load(f)["pid"]), 0)
                continue  # still running
            except (OSError, ValueError, KeyError, TypeError):
                pass
            shutil.rmtree(folder, ignore_errors=True)
            found = {"status": "interrupted", "token": name}
        return found

    # ---- changes

    def entry(self, key):
        for row in CATALOG:
            if row[0] == key:
                return row
        raise Failed("请选择有效的模型。")

    def check_cancel(self):
        if self.opts.operation and os.path.exists(os.path.join(self.ops, self.opts.operation + ".cancel")):
            raise Cancelled()

    def staging(self):
        folder = os.path.join(self.staging_root, self.opts.operation or "change")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "owner.json"), "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid()}, f)
        return folder

    def commit(self, stage, location, folder_files):
        """Moves the checked files into place, replacing the model of the same name only."""
        target = os.path.join(self.root, location)
        if os.path.lexists(target) and not self.opts.overwrite:
            raise Failed("同名模型已存在。")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if folder_files is None:
            os.replace(os.path.join(stage, "files", os.path.basename(location)), target)
            return
        fresh = os.path.join(stage, "files")
        old = target + ".k4-old"
        shutil.rmtree(old, ignore_errors=True)
        if os.path.lexists(target):
            os.replace(target, old)
        os.replace(fresh, target)
        shutil.rmtree(old, ignore_errors=True)

    def manifest_digest(self, key, name):
        entry = self.manifest.get(key)
        for item in (entry or {}).get("files") or []:
            if isinstance(item, dict) and item.get("path") == name and is_digest(item.get("sha256")):
                return item["sha256"].lower()
        return None

    def download(self, key):
        _, _, _, name, location, folder_files = self.entry(key)
        block = self.download_block(key, self.files_of(key, location, folder_files))
        if not block["available"]:
            raise Failed(block["reason"] or NO_SOURCE)
        stage = self.staging()
        files_dir = os.path.join(stage, "files")
        os.makedirs(files_dir)
        import ssl  # only a download needs TLS; the catalogue starts faster without it
        ctx = ssl.create_default_context()
        try:
            for item in self.manifest[key]["files"]:
                dest = os.path.join(files_dir, safe_relative(item["path"]))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                limit = item["bytes"] if isinstance(item.get("bytes"), int) and item["bytes"] >= 0 else None
                errors = []
                for url in [u for u in item.get("sources") or [] if is_https(u)]:
                    try:
                        self.fetch(url, dest, item["sha256"].lower(), limit, ctx)
                        break
                    except Failed as e:
                        errors.append(str(e))
                else:
                    raise Failed("；".join(errors) or NO_SOURCE)
            self.commit(stage, location, folder_files)
        finally:
            shutil.rmtree(stage, ignore_errors=True)
        say("已下载 " + name)

    def fetch(self, url, dest, digest, limit, ctx):
        import urllib.request
        say("下载 " + url)
        h = hashlib.sha256()
        size = 0
        part = dest + ".part"
        try:
            rq = urllib.request.Request(url, headers={"User-Agent": "lumivander-k4-model-manager"})
            with urllib.request.urlopen(rq, timeout=30, context=ctx) as resp, open(part, "wb") as out:
                if urlsplit(resp.geturl()).scheme.lower() != "https":
                    raise Failed("下载地址跳转到了不加密的地址，已停止")
                while True:
                    self.check_cancel()
                    block = resp.read(CHUNK)
                    if not block:
                        break
                    size += len(block)
                    if limit is not None and size > limit:
                        raise Failed("下载的文件比清单写的大，已丢弃")
                    h.update(block)
                    out.write(block)
        except (OSError, ValueError) as e:
            self.discard(part)
            raise Failed("下载失败：%s" % e)
        except BaseException:
            self.discard(part)
            raise
        if h.hexdigest() != digest:
            self.discard(part)
            raise Failed("下载的文件校验不符（SHA-256），已丢弃")
        os.replace(part, dest)

    @staticmethod
    def discard(path):
        try:
            os.remove(path)
        except OSError:
            pass

    def import_model(self, key, source):
        _, _, _, name, location, folder_files = self.entry(key)
        if not source:
            raise Failed("没有选择要导入的文件。")
        source = os.path.abspath(source)
        stage = self.staging()
        files_dir = os.path.join(stage, "files")
        os.makedirs(files_dir)
        try:
            if folder_files is None:
                if not os.path.isfile(source):
                    raise Failed("请选择模型文件。")
                if not source.lower().endswith(MODEL_EXTENSIONS):
                    raise Failed("这不是模型文件（支持 %s）。" % " ".join(MODEL_EXTENSIONS))
                pairs = [(source, os.path.basename(location))]
            else:
                if not os.path.isdir(source):
                    raise Failed("请选择模型文件夹。")
                missing = [f for f in folder_files if not os.path.isfile(os.path.join(source, f))]
                if missing:
                    raise Failed("所选文件夹缺少：%s" % "、".join(missing))
                pairs = [(os.path.join(source, f), f) for f in folder_files]
            for src, inner in pairs:
                self.check_cancel()
                dest = os.path.join(files_dir, inner)
                shutil.copyfile(src, dest)
                digest = self.manifest_digest(key, inner)
                if digest and sha256_of(dest) != digest:
                    raise Failed("所选文件和随包清单的 SHA-256 不符：%s" % inner)
                if os.path.getsize(dest) == 0:
                    raise Failed("所选文件是空的：%s" % inner)
            self.commit(stage, location, folder_files)
        finally:
            shutil.rmtree(stage, ignore_errors=True)
        say("已导入 " + name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--action", required=True)
    ap.add_argument("--operation")
    ap.add_argument("--manifest")
    ap.add_argument("--model")
    ap.add_argument("--source")
    ap.add_argument("--overwrite", action="store_true")
    opts = ap.parse_args()
    m = Manager(opts)

    if opts.action in ("catalog", "status"):
        print(json.dumps(m.reply(), ensure_ascii=False), flush=True)
        return
    if opts.action == "cancel":
        if opts.operation:
            os.makedirs(m.ops, exist_ok=True)
            with open(os.path.join(m.ops, opts.operation + ".cancel"), "w") as f:
                f.write(str(time.time()))
        print(json.dumps(m.reply(), ensure_ascii=False), flush=True)
        return
    if opts.action not in ("import", "download"):
        print(json.dumps(m.reply(ok=False, error="模型管理操作无效。"), ensure_ascii=False), flush=True)
        return

    op = {"status": "done", "token": opts.operation, "action": opts.action, "model": opts.model}
    try:
        if opts.action == "download":
            m.download(opts.model)
        else:
            m.import_model(opts.model, opts.source)
        reply = m.reply(operation=op)
    except Cancelled:
        op["status"] = "cancelled"
        reply = m.reply(ok=False, error="已取消本次模型操作。", code="MODEL_CANCELLED", operation=op)
    except Failed as e:
        op["status"] = "failed"
        reply = m.reply(ok=False, error=str(e), operation=op)
    except OSError as e:
        op["status"] = "failed"
        reply = m.reply(ok=False, error="模型文件操作失败：%s" % e, operation=op)
    finally:
        if opts.operation:
            m.discard(os.path.join(m.ops, opts.operation + ".cancel"))
    print(json.dumps(reply, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
