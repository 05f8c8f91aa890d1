"""The managed Python environment of the local engines.

Run by the program as
  python -I -u managed_environment.py --root ROOT --requirements FILE
                                      --action status|prepare|remove|removeaccel|cancel
                                      --accel off|cuda [--operation ID]
with the base Python. Progress goes to standard output as plain lines; the last line is the
reply, one JSON object with "ok", "ready", "state" and "root".

Layout under ROOT: "venv" (the environment), ".k4-runtime-ready.json" (written last, removed
first, so a half-built or half-removed environment never reads as ready), "logs" (this
script's log) and ".k4-operations" (a change in progress and its cancel requests).

Packages are installed only from the wheel folder beside the requirements file ("wheels"),
with pip's --no-index and --require-hashes: nothing is downloaded and every file is checked
against the hash pinned in the requirements. Without that folder nothing can be installed,
and a requirements file that names packages makes "prepare" fail with a clear text.
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import time

READY_FILE = ".k4-runtime-ready.json"
CUDA_REQUIREMENTS = "requirements-cuda.txt"
NVIDIA_VENDOR = 0x10DE


class Cancelled(Exception):
    pass


class Failed(Exception):
    pass


def now_text():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


class Env:
    def __init__(self, opts):
        self.root = os.path.abspath(opts.root)
        self.requirements = os.path.abspath(opts.requirements)
        self.action = opts.action
        self.accel = opts.accel
        self.operation = opts.operation
        self.venv = os.path.join(self.root, "venv")
        self.ready_file = os.path.join(self.root, READY_FILE)
        self.ops = os.path.join(self.root, ".k4-operations")
        self.log_file = os.path.join(self.root, "logs", "environment.log")
        self.wheels = os.path.join(os.path.dirname(self.requirements), "wheels")

    # ---- output

    def say(self, text):
        print("[环境] " + text, flush=True)
        self.log(text)

    def log(self, text):
        try:
            os.makedirs(os.path.dirname(self.log_file), exist_ok=True)
            with open(self.log_file, "a", encoding="utf-8") as f:
                f.write("%s %s %s\n" % (now_text(), self.action, text))
        except OSError:
            pass

    # ---- facts

    def python(self):
        return os.path.join(self.venv, "bin", "python3")

    def marker(self):
        try:
            with open(self.ready_file, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else None
        except (OSError, ValueError):
            return None

    def running_change(self):
        """The change another run of this script is making, if its process still lives."""
        try:
            names = os.listdir(self.ops)
        except OSError:
            return None
        for name in names:
            if not name.endswith(".running"):
                continue
            try:
                with open(os.path.join(self.ops, name), encoding="utf-8") as f:
                    info = json.load(f)
                os.kill(int(info["pid"]), 0)
                if info.get("operation") != self.operation:
                    return info
            except (OSError, ValueError, KeyError, TypeError):
                continue
        return None

    def accel_block(self, marker):
        device = nvidia_device()
        installed = bool(marker and marker.get("accel") == "cuda")
        block = {"available": device is not None, "device": device or "", "torch": "", "onnxProvider": "",
                 "onnxPackage": "", "onnxNote": "", "vramGB": 0, "reason": ""}
        if marker and isinstance(marker.get("torch"), str):
            block["torch"] = marker["torch"]
        if device is None:
            block["state"] = "unsupported"
            block["reason"] = "这台机器没有可用的 N 卡"
        elif installed:
            block["state"] = "installed"
        else:
            block["state"] = "pending"
            if not cuda_requirements_available(self):
                block["reason"] = "随包没有加速安装包"
        return block

    def status(self, ok=True, **extra):
        marker = self.marker()
        python = self.python()
        ready = bool(marker and marker.get("ready") is True and os.path.isfile(python))
        if ready:
            state = "ready"
        elif os.path.isdir(self.venv) or marker:
            state = "broken"
        else:
            state = "missing"
        other = self.running_change()
        if other:
            state = {"prepare": "preparing", "remove": "removing", "removeaccel": "removing"}.get(other.get("action"), "installing")
            ready = False
        reply = {"ok": ok, "ready": ready, "state": state, "root": self.root,
                 "python": python if ready else None, "accel": self.accel_block(marker),
                 "logFile": self.log_file}
        reply.update(extra)
        return reply

    # ---- cancellation

    def cancel_file(self, op):
        return os.path.join(self.ops, op + ".cancel")

    def check_cancel(self):
        if self.operation and os.path.exists(self.cancel_file(self.operation)):
            raise Cancelled()

    def run(self, argv):
        """A command whose output goes to the log, stopped when a cancel arrives."""
        self.log("运行: " + " ".join(argv))
        os.makedirs(os.path.dirname(self.log_file), exist_ok=True)
        with open(self.log_file, "a", encoding="utf-8") as log:
            child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.root)
            try:
                while child.poll() is None:
                    try:
                        self.check_cancel()
                    except Cancelled:
                        child.kill()
                        child.wait()
                        raise
                    time.sleep(0.2)
            finally:
                if child.poll() is None:
                    child.kill()
                    child.wait()
        return child.returncode

    # ---- the changes

    def pip_install(self, requirements, what):
        packages = requirement_lines(requirements)
        if not packages:
            return
        if not os.path.isdir(self.wheels):
            raise Failed("缺少随包的离线安装包（engine/wheels），装不了%s；请重新安装软件。" % what)
        argv = [self.python(), "-I", "-m", "pip", "install", "--no-index", "--require-hashes",
                "--disable-pip-version-check", "--no-input", "--find-links", self.wheels, "-r", requirements]
        if self.run(argv) != 0:
            raise Failed("安装%s失败，请查看日志：%s" % (what, self.log_file))

    def write_marker(self, accel, torch=""):
        data = {"ready": True, "python": self.python(), "accel": accel, "torch": torch,
                "requirementsSha256": file_digest(self.requirements), "preparedAt": now_text()}
        tmp = self.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.ready_file)

    def drop_marker(self):
        try:
            os.remove(self.ready_file)
        except FileNotFoundError:
            pass

    def prepare(self):
        marker = self.marker()
        needs_pip = bool(requirement_lines(self.requirements))
        has_pip = os.path.isfile(os.path.join(self.venv, "bin", "pip"))
        # Check and repair: an environment whose interpreter works is kept and its packages
        # installed again; only a missing interpreter (or a missing pip that is now needed)
        # means building it anew.
        reusable = os.path.isfile(self.python()) and (has_pip or not needs_pip)
        self.drop_marker()
        if not reusable:
            self.remove_venv()
            self.check_cancel()
            self.say("创建独立 Python 环境…")
            argv = [sys.executable, "-I", "-m", "venv"]
            if not needs_pip:
                argv.append("--without-pip")
            argv.append(self.venv)
            if self.run(argv) != 0 or not os.path.isfile(self.python()):
                raise Failed("建不了独立 Python 环境（系统 Python 缺少 venv 模块？），请查看日志：%s" % self.log_file)
        self.check_cancel()
        self.say("安装基础依赖…")
        self.pip_install(self.requirements, "基础依赖")
        accel = "off"
        if self.accel == "cuda" or (marker and marker.get("accel") == "cuda"):
            if nvidia_device() is None:
                self.say("这台机器没有可用的 N 卡，跳过加速包")
            elif cuda_requirements_available(self):
                self.check_cancel()
                self.say("安装加速包…")
                self.pip_install(self.cuda_requirements(), "加速包")
                accel = "cuda"
        self.check_cancel()
        self.write_marker(accel)
        self.say("环境已就绪")

    def cuda_requirements(self):
        return os.path.join(os.path.dirname(self.requirements), CUDA_REQUIREMENTS)

    def remove_venv(self):
        # Only a folder this script made is removed: it carries pyvenv.cfg.
        if os.path.isdir(self.venv):
            if not os.path.isfile(os.path.join(self.venv, "pyvenv.cfg")):
                raise Failed("环境目录里有不认识的内容，未删除：%s" % self.venv)
            shutil.rmtree(self.venv)

    def remove(self):
        self.drop_marker()
        self.say("移除独立 Python 环境…")
        self.remove_venv()

    def removeaccel(self):
        marker = self.marker()
        if not marker or marker.get("accel") != "cuda":
            return
        names = [line.split("==")[0].split("[")[0].strip() for line in requirement_lines(self.cuda_requirements())]
        if names:
            self.say("拆掉加速包…")
            if self.run([self.python(), "-I", "-m", "pip", "uninstall", "-y", *names]) != 0:
                raise Failed("拆加速包失败，请查看日志：%s" % self.log_file)
        self.write_marker("off")


def requirement_lines(path):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = raw.split("#", 1)[0].strip().rstrip("\\").strip()
                if line and not line.startswith("-") and not line.startswith("--hash"):
                    out.append(line)
    except OSError:
        pass
    return out


def cuda_requirements_available(env):
    path = env.cuda_requirements()
    return os.path.isfile(path) and bool(requirement_lines(path)) and os.path.isdir(env.wheels)


def file_digest(path):
    import hashlib
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            h.update(f.read())
    except OSError:
        return ""
    return h.hexdigest()


def nvidia_device():
    """The first NVIDIA display device on the PCI bus, by its id, or None."""
    root = os.environ.get("K4_SYSTEM_ROOT") or "/"
    base = os.path.join(root, "sys/bus/pci/devices")
    try:
        names = sorted(os.listdir(base))
    except OSError:
        return None
    for name in names:
        try:
            with open(os.path.join(base, name, "vendor")) as f:
                vendor = int(f.read().strip(), 16)
            with open(os.path.join(base, name, "class")) as f:
                cls = int(f.read().strip(), 16)
            with open(os.path.join(base, name, "device")) as f:
                device = f.read().strip()
        except (OSError, ValueError):
            continue
        if vendor == NVIDIA_VENDOR and (cls >> 16) == 0x03:
            return "NVIDIA %s" % device
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--requirements", required=True)
    ap.add_argument("--action", required=True)
    ap.add_argument("--accel", default="off", choices=["off", "cuda"])
    ap.add_argument("--operation")
    opts = ap.parse_args()
    env = Env(opts)

    if env.action == "status":
        print(json.dumps(env.status(), ensure_ascii=False), flush=True)
        return
    if env.action == "cancel":
        if env.operation:
            os.makedirs(env.ops, exist_ok=True)
            with open(env.cancel_file(env.operation), "w") as f:
                f.write(now_text())
        print(json.dumps(env.status(), ensure_ascii=False), flush=True)
        return
    if env.action not in ("prepare", "remove", "removeaccel"):
        print(json.dumps(env.status(ok=False, error="独立图像环境操作无效。"), ensure_ascii=False), flush=True)
        return

    os.makedirs(env.ops, exist_ok=True)
    running = os.path.join(env.ops, (env.operation or "change") + ".running")
    with open(running, "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "action": env.action, "operation": env.operation}, f)
    try:
        getattr(env, env.action)()
        reply = env.status()
    except Cancelled:
        env.say("已取消")
        if env.action == "prepare":
            try:
                env.remove_venv()
            except (Failed, OSError):
                pass
        reply = env.status(ok=False, error="已取消本次环境操作。", code="CANCELLED", cancelled=True)
        reply["state"] = "cancelled"
    except Failed as e:
        env.say(str(e))
        reply = env.status(ok=False, error=str(e))
    except OSError as e:
        env.say("出错: %s" % e)
        reply = env.status(ok=False, error="环境操作失败：%s" % e)
    finally:
        for path in (running, env.cancel_file(env.operation) if env.operation else None):
            if path:
                try:
                    os.remove(path)
                except OSError:
                    pass
    print(json.dumps(reply, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
