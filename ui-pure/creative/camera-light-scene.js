/* K4CameraLightScene — the 3D preview of the camera and light workspace, on three.js (the
 * page's THREE). It draws on demand only (after an update, an image or a resize), shows a
 * mannequin or the captured picture, the camera or light markers of the configuration, and
 * turns drags into a changed configuration for the workspace. `blob` reads the drawing
 * buffer, which is why it is preserved. */
(function (root) {
  'use strict';

  const MARK = '#74d8b1';
  const FLAT = ['light2d', 'split'];
  const fail = (message) => Object.assign(new Error(message), { code: 'LIGHTING_FAILED' });
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const rad = (d) => (d * Math.PI) / 180;

  function create(container, callbacks) {
    const THREE = root.THREE;
    if (!THREE || typeof THREE.WebGLRenderer !== 'function') throw fail('3D 资源未加载');
    const cb = callbacks || {};
    const Core = root.K4CameraLightCore;
    const onError = (e) => { if (typeof cb.onError === 'function') { try { cb.onError(e); } catch (_) { /* the workspace reports */ } } };

    const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: false, preserveDrawingBuffer: true });
    renderer.setPixelRatio(Math.min(root.devicePixelRatio || 1, 2));
    renderer.setClearColor(new THREE.Color('#202629'));
    const canvas = renderer.domElement;
    canvas.classList.add('cl-canvas');
    container.appendChild(canvas);

    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(42, 1, 0.01, 100);
    scene.add(new THREE.HemisphereLight(new THREE.Color('#ffffff'), new THREE.Color('#55605d'), 2));
    const grid = new THREE.GridHelper(12, 24, new THREE.Color('#516d68'), new THREE.Color('#394447'));
    grid.position.y = -1.5;
    scene.add(grid);
    const skin = new THREE.MeshStandardMaterial({ color: new THREE.Color('#bfc9c3'), roughness: 0.65 });
    const body = new THREE.Mesh(new THREE.CapsuleGeometry(0.4, 1, 8, 16), skin);
    body.position.y = -0.25;
    const headMesh = new THREE.Mesh(new THREE.SphereGeometry(0.3, 24, 16), skin);
    headMesh.position.y = 0.88;
    const mannequin = new THREE.Group();
    mannequin.add(body, headMesh);
    scene.add(mannequin);
    const planeMat = new THREE.MeshBasicMaterial({ color: 0xffffff });
    const plane = new THREE.Mesh(new THREE.PlaneGeometry(2, 2), planeMat);
    plane.visible = false;
    scene.add(plane);
    let texture = null;
    let aspect = 1;

    let guides = [];
    const textures = new Map();
    let state = { config: Core ? Core.config({}) : null, selected: null };
    let disposed = false;
    let frame = 0;

    function draw() {
      if (disposed || frame) return;
      frame = root.requestAnimationFrame(() => { frame = 0; if (!disposed) renderer.render(scene, camera); });
    }
    function drawNow() { if (!disposed) renderer.render(scene, camera); }

    function resize() {
      if (disposed) return;
      const w = Math.max(1, Math.round(container.clientWidth || 1));
      const h = Math.max(1, Math.round(container.clientHeight || 1));
      renderer.setSize(w, h, true);
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
      draw();
    }
    const observer = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver(() => resize()) : null;
    if (observer) observer.observe(container);

    const dir = (az, el, d) => new THREE.Vector3(Math.sin(rad(az)) * Math.cos(rad(el)) * d, Math.sin(rad(el)) * d, Math.cos(rad(az)) * Math.cos(rad(el)) * d);

    function clearGuides() {
      for (const g of guides) {
        scene.remove(g);
        g.traverse((o) => {
          if (o.geometry) o.geometry.dispose();
          if (o.material) (Array.isArray(o.material) ? o.material : [o.material]).forEach((m) => m.dispose());
          if (o.dispose && o.isLight) o.dispose();
        });
      }
      guides = [];
    }
    function addGuide(obj) { scene.add(obj); guides.push(obj); return obj; }
    function lineTo(from, colour) {
      const geo = new THREE.BufferGeometry().setFromPoints([from, new THREE.Vector3(0, 0, 0)]);
      return addGuide(new THREE.Line(geo, new THREE.LineBasicMaterial({ color: new THREE.Color(colour) })));
    }
    function modifierTexture(index) {
      if (textures.has(index)) return textures.get(index);
      const src = 'assets/light-handdrawn/light_' + String(index + 1).padStart(2, '0') + '.png';
      const tex = new THREE.TextureLoader().load(src, () => draw(), undefined, (e) => onError(fail('灯光附件图片加载失败：' + (e && e.message ? e.message : src))));
      tex.colorSpace = THREE.SRGBColorSpace;
      textures.set(index, tex);
      return tex;
    }

    function update(config, selected) {
      if (disposed) return;
      const c = Core ? Core.config(config) : config;
      state = { config: c, selected: selected === undefined ? state.selected : selected };
      clearGuides();
      const flat = FLAT.includes(c.mode);
      camera.position.set(...(flat ? [0, 0, 5] : [5, 3.4, 7]));
      camera.lookAt(0, 0, 0);
      camera.zoom = c.mode === 'camera' ? c.camera.zoom : 1;
      camera.updateProjectionMatrix();
      grid.visible = !flat;
      if (c.mode === 'camera') {
        const p = dir(c.camera.az, c.camera.el, 2.5 * c.camera.distance);
        const box = addGuide(new THREE.Mesh(new THREE.BoxGeometry(0.35, 0.25, 0.5), new THREE.MeshBasicMaterial({ color: new THREE.Color(MARK) })));
        box.position.copy(p);
        box.lookAt(0, 0, 0);
        lineTo(p, MARK);
      } else if (c.mode === 'light2d' || c.mode === 'light3d') {
        for (const l of c.lights) {
          if (!l.enabled) continue;
          const tint = new THREE.Color(Core ? Core.color(l) : '#ffffff');
          let marker;
          if (c.mode === 'light2d') {
            marker = addGuide(new THREE.Mesh(new THREE.PlaneGeometry(2 * l.scale, 2 * l.scale),
              new THREE.MeshBasicMaterial({ map: modifierTexture(l.attachment), color: tint, transparent: true, depthTest: false })));
            marker.position.set((l.x - 0.5) * 2 * aspect, (0.5 - l.y) * 2, 0.08);
            marker.rotation.z = -rad(l.rotation);
          } else {
            const p = dir(l.az, l.el, l.distance);
            marker = addGuide(new THREE.Mesh(new THREE.BoxGeometry(0.2, 0.16, 0.1), new THREE.MeshBasicMaterial({ color: tint })));
            marker.position.copy(p);
            marker.lookAt(0, 0, 0);
            lineTo(p, tint);
            let light;
            if (l.type === 'directional') light = new THREE.DirectionalLight(tint, l.intensity * 2);
            else if (l.type === 'spot') {
              light = new THREE.SpotLight(tint, l.intensity * 15, 20, Math.PI / 5, 0.5, 1);
              light.target.position.set(0, 0, 0);
              addGuide(light.target);
            } else light = new THREE.PointLight(tint, l.intensity * 8, 20, 1);
            light.position.copy(p);
            addGuide(light);
          }
          marker.userData.lightId = l.id;
          if (l.id === state.selected) {
            const helper = addGuide(new THREE.BoxHelper(marker, new THREE.Color(MARK)));
            helper.userData.helper = true;
          }
        }
      }
      const showPlane = !!texture && plane.visible;
      mannequin.visible = !showPlane;
      draw();
    }

    async function setImage(blob) {
      if (disposed) return;
      let bitmap;
      try { bitmap = await createImageBitmap(blob); } catch (e) { throw fail('来源图片读取失败'); }
      if (disposed) { bitmap.close(); return; }
      const k = Math.min(1, 1600 / Math.max(bitmap.width, bitmap.height));
      const cv = root.document.createElement('canvas');
      cv.width = Math.max(1, Math.round(bitmap.width * k));
      cv.height = Math.max(1, Math.round(bitmap.height * k));
      cv.getContext('2d').drawImage(bitmap, 0, 0, cv.width, cv.height);
      bitmap.close();
      if (texture) texture.dispose();
      texture = new THREE.CanvasTexture(cv);
      texture.colorSpace = THREE.SRGBColorSpace;
      planeMat.map = texture;
      planeMat.needsUpdate = true;
      aspect = cv.width / cv.height;
      plane.scale.set(aspect, 1, 1);
      plane.visible = true;
      update(state.config, state.selected);
    }

    // Pointer: a press picks the marker under it; a drag turns the camera or the light.
    const ray = new THREE.Raycaster();
    let drag = null;
    function pointerNdc(e) {
      const r = canvas.getBoundingClientRect();
      return new THREE.Vector2(((e.clientX - r.left) / Math.max(1, r.width)) * 2 - 1, -(((e.clientY - r.top) / Math.max(1, r.height)) * 2 - 1));
    }
    function onDown(e) {
      if (disposed) return;
      const c = state.config;
      ray.setFromCamera(pointerNdc(e), camera);
      const hit = ray.intersectObjects(guides.filter((g) => g.userData.lightId), false)[0];
      if (hit) state.selected = hit.object.userData.lightId;
      const l = c.lights.find((x) => x.id === state.selected);
      const start = c.mode === 'camera' ? { az: c.camera.az, el: c.camera.el } : l ? { az: l.az, el: l.el } : { az: 0, el: 0 };
      drag = { x: e.clientX, y: e.clientY, start, picked: !!hit };
      try { canvas.setPointerCapture(e.pointerId); } catch (_) { /* synthetic pointer */ }
      if (hit) emit();
    }
    function emit() {
      if (typeof cb.onChange === 'function') cb.onChange(Core ? Core.config(state.config) : state.config, state.selected);
    }
    function onMove(e) {
      if (!drag || disposed) return;
      const c = Core ? Core.config(state.config) : state.config;
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      const l = c.lights.find((x) => x.id === state.selected);
      if (c.mode === 'camera') {
        c.camera.az = clamp(drag.start.az + 0.5 * dx, 0, 315);
        c.camera.el = clamp(drag.start.el - 0.5 * dy, -90, 90);
      } else if (c.mode === 'light3d' && l) {
        l.az = (drag.start.az + 0.5 * dx + 720) % 360;
        l.el = clamp(drag.start.el - 0.5 * dy, -90, 90);
      } else if (c.mode === 'light2d' && l) {
        ray.setFromCamera(pointerNdc(e), camera);
        const hit = new THREE.Vector3();
        if (!ray.ray.intersectPlane(new THREE.Plane(new THREE.Vector3(0, 0, 1), 0), hit)) return;
        l.x = clamp(hit.x / (2 * aspect) + 0.5, 0, 1);
        l.y = clamp(0.5 - hit.y / 2, 0, 1);
      } else return;
      state.config = c;
      update(c, state.selected);
      emit();
    }
    function onUp(e) { drag = null; try { canvas.releasePointerCapture(e.pointerId); } catch (_) { /* not captured */ } }
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerup', onUp);
    canvas.addEventListener('pointercancel', onUp);

    function blob() {
      return new Promise((resolve, reject) => {
        if (disposed) { reject(fail('灯光布局图片未生成')); return; }
        drawNow();
        canvas.toBlob((b) => (b ? resolve(b) : reject(fail('灯光布局图片未生成'))), 'image/png');
      });
    }

    function dispose() {
      if (disposed) return;
      disposed = true;
      if (frame) root.cancelAnimationFrame(frame);
      if (observer) observer.disconnect();
      canvas.removeEventListener('pointerdown', onDown);
      canvas.removeEventListener('pointermove', onMove);
      canvas.removeEventListener('pointerup', onUp);
      canvas.removeEventListener('pointercancel', onUp);
      clearGuides();
      for (const t of textures.values()) t.dispose();
      textures.clear();
      if (texture) texture.dispose();
      body.geometry.dispose();
      headMesh.geometry.dispose();
      skin.dispose();
      plane.geometry.dispose();
      planeMat.dispose();
      grid.geometry.dispose();
      (Array.isArray(grid.material) ? grid.material : [grid.material]).forEach((m) => m.dispose());
      renderer.dispose();
      try { renderer.forceContextLoss(); } catch (_) { /* already lost */ }
      canvas.remove();
    }

    resize();
    update(state.config, state.selected);
    return { update, setImage, resize, canvas, blob, dispose };
  }

  const K4CameraLightScene = Object.freeze({ create });
  if (root) root.K4CameraLightScene = K4CameraLightScene;
})(typeof window !== 'undefined' ? window : globalThis);
