// settings/model-credits — `K4ModelCredits`: the AI models the program calls, with their
// authors and licences, shown under "关于软件".
(function () {
  'use strict';
  const QWEN = '阿里巴巴通义实验室';
  const rows = [
    ['云端出图', 'Qwen-Image 2.1', QWEN, '改图 / 文生图（软件里叫「研究出图」）', '云端', 'Qwen RESEARCH LICENSE（仅限研究与评估，非商业）', true],
    ['云端出图', 'Qwen-Image-Edit-2511', QWEN, '改图', '云端', 'Apache-2.0'],
    ['云端出图', 'Qwen-Image-Edit-2511-Lightning（4 步加速）', 'LightX2V', '上面那个改图模型的加速版', '云端', 'Apache-2.0'],
    ['云端出图', 'Qwen2.5-VL-7B / Qwen3-VL-8B（文本编码器）', QWEN, '出图模型读提示词用', '云端', 'Apache-2.0'],
    ['云端出图', 'SD1.5 / SDXL 社区模型与 LoRA（majicMIX、XXMix、LEOSAM 等）', '各社区作者', '云端预设（Forge 类工作流）', '云端', '各作者自定（CreativeML OpenRAIL-M 等）待逐个核实'],
    ['外挂能力', 'BiRefNet（轻量 / 标准 / 高精三档）', 'Peng Zheng 等', '抠像', '云端 / 本机', 'MIT'],
    ['外挂能力', 'SAM 2（tiny / base+ / large）', 'Meta', '指哪抠哪', '云端 / 本机', 'Apache-2.0'],
    ['外挂能力', 'SAM 3', 'Meta', '文字找东西（说出要选什么）', '云端 / 本机', 'SAM License（允许商用，分发须附协议）'],
    ['外挂能力', 'Sapiens2 人体解析 0.8B', 'Meta', '人体解析（分出头发、皮肤、衣服…）', '云端 / 本机', 'Sapiens2 License（Meta 自定；禁止用于深度伪造等，详见原文）'],
    ['外挂能力', 'SCHP 人体解析（ATR / LIP）', 'Peike Li 等', '人体解析（轻量）', '云端 / 本机', 'MIT（代码）；训练数据集为学术用途，待核实'],
    ['外挂能力', 'SegFormer-B2 衣物解析', 'NVIDIA', '人体解析（衣物）', '云端 / 本机', 'MIT'],
    ['外挂能力', 'ViTMatte', '华中科技大学 hustvl', '细边（头发丝）', '云端 / 本机', 'Apache-2.0'],
    ['外挂能力', 'RIFE 4.9', 'Zhewei Huang 等', '过渡帧（调强度预览）', '云端 / 本机', 'MIT'],
  ];
  const list = Object.freeze(rows.map(([group, name, by, use, where, license, nonCommercial]) => Object.freeze({
    group, name, by, use, where, license, url: '', nonCommercial: nonCommercial === true,
  })));
  window.K4ModelCredits = Object.freeze({
    list,
    note: '以上模型都不是晴岚画匣训练的，版权归各自作者。晴岚画匣只是调用它们，并按各自的许可证使用；许可证原文在安装目录的 licenses 文件夹里。'
      + '标了「非商业」的模型（Qwen-Image 2.1）在晴岚画匣里免费提供，仅供学习交流，用户自行对生成内容负责，不得用于商业用途。',
  });
})();
