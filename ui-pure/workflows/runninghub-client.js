/* K4RunningHub — the RunningHub client (its official OpenAPI, or our bridge protocol on
 * request) and the per-run adapter the unified scheduler drives. Every call goes through the
 * request function it is given (the workflow runtime's, which goes through the page's relay),
 * so the key stays in the desktop process and calls stay cancellable. */
(function (root) {
  'use strict';

  // RunningHub's public address is a setting; until it is known there is no default host.
  const DEFAULT_BASE_URL = '';
  const OFFICIAL = Object.freeze({ submit: '/task/openapi/create', status: '/openapi/v2/query', cancel: '/task/openapi/cancel', test: '/uc/openapi/accountStatus', workflow: '/api/openapi/getJsonApiFormat', upload: '/openapi/v2/media/upload/binary' });
  const BRIDGE = Object.freeze({ submit: '/v1/workflows/run', status: '/v1/tasks/{id}', cancel: '/v1/tasks/{id}/cancel', test: '/v1/health', workflow: '/api/openapi/getJsonApiFormat', upload: '/openapi/v2/media/upload/binary' });
  const DONE = ['success', 'succeeded', 'completed', 'done', 'failed', 'error', 'cancelled', 'canceled'];
  const BAD = ['failed', 'error', 'cancelled', 'canceled'];
  const IMAGE_TYPES = ['png', 'jpg', 'jpeg', 'webp'];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fail = (message, code, extra) => Object.assign(new Error(message), { code }, extra || {});

  function checkCode(answer) {
    if (isObj(answer) && answer.code !== undefined && answer.code !== null && Number(answer.code) !== 0) {
      throw fail('RH 返回错误 ' + answer.code, 'RH_PROVIDER_ERROR', { providerCode: answer.code, detail: str(answer.msg || answer.message) });
    }
    return answer;
  }

  function createRunningHubAdapter(options) {
    const o = isObj(options) ? options : {};
    const base = (str(o.baseUrl).trim() || str(root && root.K4_RUNNINGHUB_URL).trim() || DEFAULT_BASE_URL).replace(/\/+$/, '');
    if (!/^https?:\/\//i.test(base)) throw fail('RunningHub 地址无效：要以 http:// 或 https:// 开头', 'RH_BASE_URL_INVALID');
    if (typeof o.request !== 'function') throw fail('RunningHub 请求通道没接上', 'RH_TRANSPORT_REQUIRED');
    const bridge = o.protocol === 'bridge';
    const paths = Object.assign({}, bridge ? BRIDGE : OFFICIAL, isObj(o.paths) ? o.paths : {});
    const token = str(o.token);
    const path = (name, id) => paths[name].replace('{id}', encodeURIComponent(str(id)));
    const call = (name, body, id) => {
      const method = bridge && (name === 'status' || name === 'test') ? 'GET' : 'POST';
      const headers = token ? { Authorization: 'Bearer ' + token } : {};
      return Promise.resolve(o.request({ url: base + path(name, id), method, headers, body: method === 'GET' ? undefined : body })).then(checkCode);
    };

    async function submit(workflow, input) {
      const wf = isObj(workflow) ? workflow : {};
      const inp = isObj(input) ? input : {};
      let answer;
      if (bridge) {
        answer = await call('submit', { workflow: wf, input: inp, client: 'lumivander-k4' });
      } else {
        const workflowId = str(inp.workflowId || wf.workflowId);
        if (!workflowId) throw fail('请填写 RH 工作流编号', 'RH_WORKFLOW_ID_REQUIRED');
        const body = { apiKey: token, workflowId, nodeInfoList: Array.isArray(inp.nodeInfoList) ? inp.nodeInfoList : Array.isArray(wf.nodeInfoList) ? wf.nodeInfoList : [] };
        const instanceType = inp.instanceType || wf.instanceType || o.instanceType;
        if (instanceType) body.instanceType = instanceType;
        answer = await call('submit', body);
      }
      const a = isObj(answer) ? answer : {};
      const d = isObj(a.data) ? a.data : {};
      const taskId = str(d.taskId || d.id || a.taskId || a.id);
      if (!taskId) throw fail('RH 未返回任务编号', 'RH_TASK_ID_MISSING');
      return { taskId };
    }

    async function poll(taskId) {
      const a = (await (bridge ? call('status', undefined, taskId) : call('status', { taskId: str(taskId) }))) || {};
      const d = isObj(a.data) ? a.data : a;
      const status = str(d.status || d.state || 'running').toLowerCase();
      const list = Array.isArray(d.results) ? d.results : Array.isArray(d.outputs) ? d.outputs : [];
      const outputs = list.filter((x) => isObj(x) && (!x.outputType || IMAGE_TYPES.includes(str(x.outputType).toLowerCase())));
      return { taskId: str(taskId), status, done: DONE.includes(status), ok: !BAD.includes(status), outputs };
    }

    function cancel(taskId) {
      return bridge ? call('cancel', {}, taskId) : call('cancel', { apiKey: token, taskId: str(taskId) });
    }

    async function testConnection() {
      const a = await (bridge ? call('test') : call('test', { apikey: token }));
      return { ok: true, account: isObj(a) && 'data' in a ? a.data : a };
    }

    async function getWorkflow(workflowId) {
      const a = await call('workflow', { apiKey: token, workflowId: str(workflowId) });
      let prompt = isObj(a) && isObj(a.data) ? a.data.prompt : undefined;
      // Text that is no JSON is no workflow: the caller names what is missing.
      if (typeof prompt === 'string') { try { prompt = JSON.parse(prompt); } catch (_) { prompt = null; } }
      return { workflowId: str(workflowId), prompt: isObj(prompt) ? prompt : null, data: isObj(a) ? a.data : null };
    }

    return Object.freeze({ provider: 'runninghub', baseUrl: base, paths: Object.freeze(Object.assign({}, paths)), submit, poll, cancel, testConnection, getWorkflow });
  }

  const K4RunningHub = Object.freeze({ DEFAULT_BASE_URL, OFFICIAL, BRIDGE, createRunningHubAdapter });
  if (root) root.K4RunningHub = K4RunningHub;
  if (typeof module === 'object' && module.exports) module.exports = K4RunningHub;
})(typeof window !== 'undefined' ? window : globalThis);
