/* ERR — the one outlet through which every area of the main page shows a failure, a
 * warning or a short notice. A caller names a catalogue code and gives the facts; the row
 * fixes the level of interruption, the colour, the title and the advice. It also installs
 * the page's last-resort error handlers and the boot watchdog at load, before the main
 * script and everything that reports through it. */
(function (root) {
  'use strict';

  // code|severity|level|title|advice — severity L1 passing capsule, L2 card, L3 decision,
  // L4 blocking window; level only picks the icon and colour.
  const CATALOG_TEXT = `
UI_BOOT_INCOMPLETE|L4|err|桌面板没有正常启动|启动脚本没跑完，现在大部分功能是坏的。请重启桌面板；如果重启后还是这样，把详情截图给开发。
APP_UPDATE_REQUIRED|L3|warn|需要更新才能继续使用|这个版本跟云端服务已经对不上，或者有必须修的问题。点「现在更新」，大约半分钟，装完自动重新打开。
UXP_RECOVERY_REQUIRED|L3|err|桥接自动恢复未完成|暂勿启动 Photoshop。原桥接备份仍在所选安装目录的 Lumivander-K4-Bridge-Backups 中，请联系维护人员恢复。
BRIDGE_DISCONNECTED_BUSY|L3|err|Photoshop 插件断开了，但任务还在跑|选「继续等」会等它自己重连；选「放弃任务」会把当前任务标记为失败。
SOURCE_DOCUMENT_CLOSED|L3|warn|原来那张图已经关掉了|图生成好了，但当初抓取的那个文档不在了。可以贴到当前打开的图上，也可以先不贴、之后再说。
PROVIDER_BALANCE_RATE_LIMITED|L1|info|余额查询太频繁，稍后再查|
GRAPHICS_PACK_ALREADY_INSTALLED|L1|warn|这个图形包已经装过了|
CANVAS_BUSY|L1|warn|节点画布正在运行，等这一轮跑完|
CANVAS_NODE_REQUIRED|L1|warn|先选中一个节点|
CANVAS_CLOSED|L1|warn|节点画布已经关了|
MJ_CANCELLED|L1|info|已停止等待|Midjourney 那边照样会画完，在 MJ 网页里能看到。
MJ_EMPTY_PROMPT|L1|info|先写提示词|在 Midjourney 卡的提示词框里写好再点生成。
TEACH_NEW_QUESTION|L1|info|有学生提了新问题|
BRIDGE_RECONNECTED|L1|ok|Photoshop 插件已重新连上|
AI_PROMPT_MISSING|L1|warn|还没写提示词|
QUOTE_DECLINED|L1|info|已取消，这次没有扣积分|
TERMS_REQUIRED|L1|warn|需要先同意使用条款|同意使用条款后再点一次生成。
COMPUTE_ALLOCATION_PENDING|L1|info|算力正在分配，稍等一下|
COMPUTE_LOW_BALANCE|L1|info|积分快用完了|
BACKUP_ACCOUNT_CHANGED|L1|info|账号已切换，刚才的操作停下了|
CAPTCHA_NOT_READY|L1|warn|验证码还没加载好|
ACCOUNT_EMAIL_EMPTY|L1|warn|先填邮箱|
ACCOUNT_PASSWORD_EMPTY|L1|warn|先填密码|
ACCOUNT_CAPTCHA_EMPTY|L1|warn|先填验证码|
CAPTCHA_INVALID|L1|warn|验证码不对|
CARD_NOT_FOUND|L1|warn|卡密不存在|
CARD_ALREADY_REDEEMED|L1|warn|这张卡密已经用过了|
NETWORK_OFFLINE|L1|warn|现在没有网络|恢复网络后重试。本机功能不受影响。
AI_CANCELLED|L1|info|已取消这次生成|
AI_PARTIAL_FAILED|L1|warn|有几张没生成出来|
ASPECT_MISMATCH|L1|warn|比例对不上|
ENGINE_STARTED|L1|ok|引擎已启动|
LAYOUT_FAILED|L1|warn|卡片布局没能应用|
SIDESCREEN_LOST|L1|warn|副屏断开了，已经回到主屏|副屏被拔掉、关机或者换了接口。接回来后去「设置 → 副屏模式」点「进入副屏」就能回去，布局都还在。
BROWSER_PREFERENCES_FAILED|L1|warn|浏览器偏好没存上|
COPY_FAILED|L1|warn|没能复制到剪贴板|
MATTING_OPEN_DIR_FAILED|L1|warn|抠像文件夹没打开|
MATTING_VERIFY_FAILED|L1|warn|抠像结果没通过检查|
MATTING_URL_COPIED|L1|ok|地址已复制|
SEMANTIC_NO_CANDIDATES|L1|warn|没认出可选的部位|
SEMANTIC_CONFIRM_REQUIRED|L1|warn|先确认要用的部位|
SEMANTIC_SELECTION_EXPIRED|L1|warn|选区已经变了，重新认一次|
SEMANTIC_CONTEXT_CHANGED|L1|warn|文档已经换了，重新认一次|
SEMANTIC_PART_UNSUPPORTED|L1|warn|这个部位暂时不支持|
SEMANTIC_MARGIN_INVALID|L1|warn|边距数值不对|
SEMANTIC_PREVIEW_BUSY|L1|warn|预览还在生成，稍等|
EYEGAZE_UNUSABLE|L1|warn|这张图用不了眼神修正|
PSDVIDEO_MUSIC_FAILED|L1|warn|修图过程视频：这首音乐读不了|换一个 mp3 / wav / m4a 文件试试；没有音乐也能出片（按目标时长走）。
PSDVIDEO_TWEEN_FALLBACK|L1|warn|修图过程视频：液化步骤用了淡入代替|变形过渡要本机引擎或云端外挂。到「外挂能力」卡里把引擎打开，再出一次片就是变形效果。
PSDVIDEO_AINAME_FAILED|L1|warn|修图过程视频：助手没起好名字|详情里有原因。多半是助手的模型看不了图，或者网络 / 余额问题。步骤名可以直接手动改。
ASSISTANT_CAPTURE_EXPIRED|L1|warn|截图已过期，重新截一次|
ASSISTANT_CAPTURE_EMPTY|L1|warn|截图是空的|
GLOW_BUSY|L1|warn|辉光还在算，稍等|
GLOW_PREVIEW_FAILED|L1|warn|辉光预览没出来|
MATTING_BUSY|L1|warn|抠像还在跑，稍等|
SEGMENT_BUSY|L1|warn|认部位还在跑，稍等|
SEGMENT_PARTIAL|L1|warn|有些部位没认出来|
SAM2_BUSY|L1|warn|指哪抠哪还在跑，稍等|
COLORMATCH_FAILED|L1|warn|校色没成功，用的是原图|
CACHE_RESTORE_FAILED|L1|warn|上次的任务卡没能恢复|
TASKBAR_UPDATE_FAILED|L1|warn|任务栏进度没更新|
SOURCE_IMAGE_REGISTER_FAILED|L1|warn|原图没登记上|
PROJECT_ACCOUNT_CHANGED|L1|info|账号已切换，项目列表已刷新|
WORKFLOW_STATE_SAVE_FAILED|L1|warn|工作流状态没存上|
CHECKPOINT_CAPACITY_DECLINED|L1|info|已取消，这次不存检查点|
REF_THUMB_FAILED|L1|warn|参考图缩略图没做出来|
PRESET_REFERENCE_CLEANUP_FAILED|L1|warn|旧参考图没清理掉|
SHORTCUT_REGISTER_FAILED|L1|warn|快捷键没注册上|
POLL_SET_FAILED|L1|warn|轮询间隔没改成|
STAMP_PROBE_FAILED|L1|warn|盖印检测没成功|
PRESET_LAYOUT_FAILED|L1|warn|预设排版没存上|
PRESET_THUMB_FAILED|L1|warn|预设缩略图没做出来|
PRESET_PROMPT_SYNC_FAILED|L1|warn|提示词没同步到预设|
TWEEN_ENGINE_MISSING|L2|warn|补帧引擎没装|
TWEEN_CLOUD_UNREACHABLE|L2|warn|连不上云端补帧|
TWEEN_COMPUTE_FAILED|L2|err|补帧计算失败|
TWEEN_RENDER_FAILED|L2|err|补帧画面没渲染出来|
SEAM_REVIEW_FAILED|L2|err|接缝检查没完成|
SEAM_REVIEW_TIMEOUT|L2|warn|接缝检查超时|
SEAM_REVIEW_FOCUS_FAILED|L2|err|没能定位到接缝|
RETURN_PROBE_FAILED|L2|err|传回前的检查没通过|
TOOL_OPEN_FAILED|L2|err|工具没打开|
DLSS_FAILED|L2|err|DLSS 放大没成功|
REGION_WORKBENCH_FAILED|L2|err|区域工作台出错了|
CREATIVE_DOCUMENT_INVALID|L2|warn|这个创作文档读不了|
REGION_CAPTURE_FAILED|L2|err|区域没抓取下来|
LAYER_PROPERTIES_FAILED|L2|err|图层属性没读出来|
PREACTION_INVALID|L2|warn|预设里的前置动作不对|
PREACTION_BRIDGE_REQUIRED|L2|warn|前置动作要先连上 Photoshop|
PREACTION_DOCUMENT_REQUIRED|L2|warn|前置动作要先打开一张图|
PREACTION_DOCUMENT_CHANGED|L2|warn|文档换了，前置动作停下了|
PREACTION_EXPIRED|L2|warn|前置动作已过期|
PREACTION_PS_BUSY|L2|warn|Photoshop 正忙，前置动作没跑|
PS_BUSY|L2|warn|Photoshop 正在处理其他操作|Photoshop 里开着对话框，或正在自由变换 / 输入文字。先关掉对话框或按回车结束当前操作，再试一次。
PURCHASE_LINK_OPEN_FAILED|L2|err|购买页面没打开|
ONBOARDING_ACTION_FAILED|L2|err|引导里这一步没做成|看详情里的原因照着改，改完在引导里再点一次。引导关不掉时可以点右上角「退出软件」，下次打开会从这一步接着来。
PROVIDER_BALANCE_FAILED|L2|err|余额没查到|
BRIDGE_RESULT_TIMEOUT|L2|warn|Photoshop 迟迟没有回应|
PREACTION_PS_FAILED|L2|err|前置动作在 Photoshop 里失败了|
PREACTION_VERIFY_FAILED|L2|err|前置动作的结果没通过检查|
GRAPHICS_PACK_MISSING|L2|warn|缺少图形包|
GRAPHICS_PRESET_UNAVAILABLE|L2|err|这个图形预设用不了|
GRAPHICS_INSTALL_CONFIRM_REQUIRED|L2|warn|安装图形包前要先确认|
GRAPHICS_PACK_INVALID|L2|warn|图形包文件不对|
GRAPHICS_INSTALL_FAILED|L2|err|图形包没装上|
GRAPHICS_REGISTRY_INVALID|L2|warn|图形包清单读不了|
GRAPHICS_REGISTRY_WRITE_FAILED|L2|err|图形包清单没写进去|
CANVAS_FAILED|L2|err|节点画布出错了|
IMAGE_SCOPES_FAILED|L2|err|示波器没读出数据|
CANVAS_GRAPH_INVALID|L2|warn|节点图不完整|
CANVAS_IMAGE_INVALID|L2|warn|节点里的图片读不了|
CANVAS_IMAGE_MISSING|L2|warn|节点里缺图片|
CANVAS_SAVE_FAILED|L2|err|节点画布没存上|
CANVAS_INPUT_REQUIRED|L2|warn|节点缺少输入|
CANVAS_SELECTION_REQUIRED|L2|warn|节点的结果还没选定|在上一步节点的结果里点选一张图片，再运行这一步。
CANVAS_CYCLE|L2|warn|节点连成了一个圈|
CANVAS_PRESET_REQUIRED|L2|warn|节点要先选预设|
CANVAS_NO_RESULT|L2|warn|节点画布没出结果|
CANVAS_BROWSER_UNAVAILABLE|L2|err|内置浏览器用不了|
MJ_SHELL_UNSUPPORTED|L2|warn|这个版本还不能用 Midjourney|更新到最新版软件再试。
MJ_SIGNED_OUT|L2|warn|还没登录 Midjourney|Midjourney 窗口已经叫出来了，在里面登录一次（谷歌 / Discord 都行），以后会记住。登好再点生成。
MJ_CHALLENGE|L2|warn|Midjourney 要确认你是真人|Midjourney 窗口已经叫出来了，在里面点一下验证，再回来点生成。
MJ_PAGE_NOT_READY|L2|warn|Midjourney 网页没打开|检查网络和代理节点，或者在 Midjourney 卡里点「显示 MJ 窗口」看看卡在哪一页。
MJ_PAGE_NO_REPLY|L2|warn|Midjourney 网页没有回应|网页可能还在加载。等几秒再点生成；一直这样就点「显示 MJ 窗口」看看。
MJ_PAGE_SCRIPT_FAILED|L2|err|在 Midjourney 网页里操作失败|Midjourney 可能改版了。可以先在 MJ 窗口里手动生成；把这张报错卡发给我们。
MJ_NO_INPUT|L2|warn|找不到 Midjourney 的输入框|点「显示 MJ 窗口」，确认停在 Create（创作）页；还不行说明 Midjourney 改版了，把报错卡发给我们。
MJ_TYPE_MISMATCH|L2|warn|提示词没写全|没有点生成，没扣额度。再点一次生成；还不行就把报错卡发给我们。
MJ_SUBMIT_IGNORED|L2|warn|Midjourney 没接这次生成|点「显示 MJ 窗口」看看是不是弹了提示（额度、违规词）。
MJ_JOB_NOT_FOUND|L2|warn|没认出这次的 Midjourney 任务|点「显示 MJ 窗口」看有没有出图：可能额度用完或提示词被拦。为了不重复扣额度，软件没有自动重发。
MJ_TIMEOUT|L2|warn|Midjourney 很久没画完|可能在排队（慢速模式会久一点）。去 MJ 窗口里看这一单；画好以后在 MJ 网页里也能直接下载。
MJ_DOWNLOAD_FAILED|L2|err|取不回 Midjourney 的图|多半是代理节点被 Midjourney 的图片服务器拒绝了（有的香港节点会这样）。换个节点再点「重新生成」，或者去 MJ 网页里下载。
MJ_NO_DOCUMENT|L2|warn|Photoshop 里没有打开的文档|先在 Photoshop 里打开（或新建）一张图，再点「传回」——会铺满那张图的画布。
MJ_RETURN_FAILED|L2|err|没传回 Photoshop|检查 Photoshop 联动插件连着没有（设置 → 账号与连接 → Photoshop）；连着还不行就把这张报错卡发给我们。
ASSISTANT_OPERATION_FAILED|L2|err|助手这一步没做成|
HISTORY_OPERATION_FAILED|L2|err|记录这一步没做成|
SETUP_OPERATION_FAILED|L2|err|本次设置未完成|
FIRST_USE_SAVE_FAILED|L2|err|无法保存本机条款记录|检查本机可用空间与软件资料目录权限，保存成功后才能开始使用。
UXP_PATH_UNSAFE|L2|err|插件目录不安全，没有装|
UXP_PACKAGE_INVALID|L2|err|插件安装包不完整|
UXP_TARGET_CONFLICT|L2|warn|插件目录里已有别的版本|
UXP_PROCESS_CHECK_FAILED|L2|err|没能确认 Photoshop 是否在运行|
UXP_PS_RUNNING|L2|warn|先关掉 Photoshop 再装插件|
-4058|L2|err|要传回的图片文件找不到了|先看前面有没有「写入缓存失败 / 磁盘空间不足」的提示：有的话是缓存所在的盘满了，图没存下来 —— 清出空间（或到 设置 → 缓存 换个盘），再重新生成。没有的话，看看有没有提示「PS 联动插件需要更新」，先把插件更新了再传。
UXP_BRIDGE_OUTDATED|L2|warn|Photoshop 插件版本太旧|
UXP_INSTALL_BUSY|L2|info|插件正在安装，稍等|
UXP_PERMISSION_REQUIRED|L2|warn|没有写入 Photoshop 插件目录的权限|已经用管理员身份试过还是写不进去，多半是杀毒软件（360、火绒、电脑管家等）拦了。把晴岚画匣加进杀毒软件的信任名单，或者先暂时关掉防护再装一次。已有插件会被保留。
UXP_ELEVATION_CANCELLED|L2|info|没有允许安装插件|Photoshop 装在系统文件夹里，放插件要 Windows 允许一次。再点一次安装，Windows 弹窗问「是否允许此应用对你的设备进行更改」时点「是」。
APP_UPDATE_READY|L2|info|新版本已经下载好了|
APP_UPDATE_MANUAL|L2|info|有新版本（请下载安装包）|
APP_UPDATE_FAILED|L2|warn|更新没成功|
UXP_ELEVATION_FAILED|L2|warn|没能用管理员身份安装插件|可能被杀毒软件拦了，或者这台电脑不允许提升权限。把晴岚画匣加进杀毒软件的信任名单后重试；还不行就右键 lumivander-k4.exe 选「以管理员身份运行」再装一次。
UXP_INSTALL_FAILED|L2|err|插件没装上|
UXP_BACKUP_NOT_FOUND|L2|warn|找不到插件的旧版备份|
UXP_INSTALL_CHANGED|L2|warn|插件目录在安装后被改动过|
UXP_ROLLBACK_FAILED|L2|err|插件没能退回旧版|
PHOTOSHOP_PATH_INVALID|L2|warn|选的不是 Photoshop 程序|
PHOTOSHOP_NOT_FOUND|L2|warn|没找到 Photoshop|
PHOTOSHOP_SELECTION_REQUIRED|L2|warn|先选一个 Photoshop|
PHOTOSHOP_SELECTION_FAILED|L2|err|没能选中 Photoshop|
PHOTOSHOP_CALLER_DENIED|L2|err|只有主界面能操作 Photoshop|
PHOTOSHOP_LAUNCH_FAILED|L2|err|Photoshop 没能启动|
NO_DOCUMENT|L2|warn|Photoshop 里没有打开的图|先在 Photoshop 里打开一张图，再回来点生成。
NO_SELECTION|L2|info|先在 Photoshop 里框一块|用矩形选框工具（快捷键 M）在图上框住要改的地方，再点生成。想直接用整张图，去设置里打开「无选区时使用整张画布」。
SELECTION_DETECTION_FAILED|L2|err|没能读出选区|
SELECTION_CAPTURE_FAILED|L2|err|选区里的图没抓下来|
CAPTURE_FAILED|L2|err|抓图失败了|
NO_SELECTION_HISTORY|L2|warn|没有上一次的选区|
BRIDGE_PAYLOAD_TOO_LARGE|L2|err|要传的图太大了|
BRIDGE_RESULT_POST_FAILED|L2|err|插件没能把结果送回来|
BRIDGE_UNAVAILABLE|L2|err|还没连上 Photoshop 插件|
LOCAL_ENGINE_NOT_BUNDLED|L2|warn|这个版本没带本机引擎|
BRIDGE_DISCONNECTED|L2|warn|Photoshop 插件断开了|
BRIDGE_PANEL_CLOSED|L2|warn|Photoshop 开着，但画匣插件没打开|在 Photoshop 菜单「增效工具」→「晴岚画匣 K4 连接 PS 插件工具」打开面板。打开后这张卡会自己收起。
UXP_ACTION_FAILED|L2|err|Photoshop 操作失败|详情里是 Photoshop 给的原始报错。
UNKNOWN_ACTION|L2|warn|插件不认识这个操作|
SOURCE_SNAPSHOT_MISSING|L2|warn|找不到当初抓取的原图|
NO_IMAGE|L2|warn|没有图片|
NO_IMAGES|L2|warn|没有图片|
NO_LAYER|L2|warn|找不到图层|
NO_LAYER_ID|L2|warn|找不到图层|
NO_LAYER_IDS|L2|warn|找不到图层|
NO_CHANNEL|L2|warn|找不到通道|
NO_EXPORT_PATH|L2|warn|没有导出位置|
CHECKPOINT_PATH_INVALID|L2|warn|检查点位置不对|
CHECKPOINT_PATH_MUST_BE_PNG|L2|warn|检查点只能存成 PNG|
CHECKPOINT_PNG_UNSUPPORTED|L2|warn|这个 Photoshop 存不了 PNG 检查点|
CHECKPOINT_TIMEOUT|L2|warn|检查点保存超时|
CHECKPOINT_CACHE_UNAVAILABLE|L2|err|缓存不可用，检查点没存|
CHECKPOINT_STORE_UNAVAILABLE|L2|err|检查点库打不开|
CHECKPOINT_CACHE_FAILED|L2|err|检查点没写进缓存|
CHECKPOINT_INDEX_FAILED|L2|err|检查点目录没更新|
CHECKPOINT_DOCUMENT_REQUIRED|L2|warn|存检查点要先打开一张图|
CHECKPOINT_EXPORT_INVALID|L2|warn|检查点导出设置不对|
CHECKPOINT_EXPORT_FAILED|L2|err|检查点没导出来|
CHECKPOINT_FOLDER_FAILED|L2|err|检查点文件夹没打开|
CACHE_FOLDER_OPEN_FAILED|L2|err|缓存文件夹没打开|
CHECKPOINT_ACCOUNT_CHANGED|L2|warn|账号已切换，检查点操作停下了|
EXPORT_FORMAT_UNSUPPORTED|L2|warn|不支持这种导出格式|
EXPORT_PATH_UNAVAILABLE|L2|err|导出位置用不了|
INVALID_DOC_ID|L2|warn|文档编号不对|
INVALID_MODE|L2|warn|模式不对|
INVALID_SOLO_LAYER|L2|warn|单独显示的图层不对|
UNSUPPORTED_LAYER_ACTION|L2|warn|不支持这种图层操作|
UNSUPPORTED_SELECTION_OPERATION|L2|warn|不支持这种选区操作|
AI_URL_MISSING|L2|warn|还没配生图服务|到设置卡「用哪家生图」选好服务商、填上地址和 API Key，再点「检查连接」。
AI_BRIDGE_UNAVAILABLE|L2|err|生图通道不可用|
WORKFLOW_SERVICE_UNCONFIGURED|L2|warn|还没配工作流服务|
WORKFLOW_PRESET_UNAVAILABLE|L2|err|这个工作流预设用不了|
WORKFLOW_REVIEW_REQUIRED|L2|warn|工作流要先审核|
WORKFLOW_MAPPING_REQUIRED|L2|warn|工作流参数还没对应好|
WORKFLOW_BATCH_UNSUPPORTED|L2|warn|这个工作流不支持批量|
WORKFLOW_API_PROMPT_REQUIRED|L2|warn|工作流缺少 API 格式的文件|
WORKFLOW_SOURCE_REQUIRED|L2|warn|工作流缺少原图|
WORKFLOW_HTTP_ERROR|L2|err|工作流服务器拒绝了请求|
WORKFLOW_EXECUTION_FAILED|L2|err|工作流运行失败|
QUOTE_CHANGED|L2|warn|价格变了，请重新确认|
BILLING_RULE_UNCONFIGURED|L2|warn|计费规则还没配好|
PLATFORM_IMAGE_SERVICE_UNCONFIGURED|L2|warn|平台生图服务还没配好|
COMPUTE_NO_BALANCE|L2|warn|积分不够了|
COMPUTE_PAUSED|L2|warn|平台算力暂停了|
COMPUTE_CREATE_FAILED|L2|err|平台算力任务没建起来|
COMPUTE_KEY_FAILED|L2|err|平台算力的钥匙没拿到|
COMPUTE_LOGIN_REQUIRED|L2|warn|用平台算力要先登录|
COMPUTE_BYOK_KEY_REQUIRED|L2|warn|还没填自己的 API Key|
RH_KEY_REQUIRED|L2|warn|还没填 RunningHub 的 Key|
RH_UPLOAD_FAILED|L2|err|图没传上 RunningHub|
WORKFLOW_RESPONSE_INVALID|L2|err|工作流服务器的回答看不懂|
SECRET_STORE_UNAVAILABLE|L2|err|安全存储用不了|
BACKUP_QUOTA_EXCEEDED|L2|warn|云备份空间满了|
CLOUD_BACKUP_FAILED|L2|err|云备份没成功|
WORKER_AUTH_REQUIRED|L2|warn|算力节点要先授权|
PLATFORM_LOGIN_REQUIRED|L2|warn|要先登录 K4 账号|
WORKFLOW_LIMIT_CONCURRENT|L2|warn|同时跑的工作流太多了|
WORKFLOW_LIMIT_STUCK|L2|warn|有工作流卡住了|
WORKFLOW_LIMIT_COOLDOWN|L2|warn|工作流冷却中，稍后再试|
WORKFLOW_LIMIT_QUEUE|L2|warn|工作流排队已满|
WORKFLOW_LIMIT_LOW_TIER_RATE|L2|warn|当前等级的出图频率到上限了|
WORKFLOW_LIMIT_BATCH|L2|warn|一次批量太多了|
WORKFLOW_LIMIT_BATCH_FULL|L2|warn|批量队列满了|
WORKFLOW_LIMIT_HIGH_TIER|L2|warn|这个工作流要更高等级|
WORKFLOW_LIMIT_DAILY|L2|warn|今天的次数用完了|
WORKFLOW_LIMIT_POINTS|L2|warn|积分不够跑这个工作流|
WORKFLOW_WORKER_UNAVAILABLE|L2|err|现在没有空闲的算力节点|
WORKFLOW_PLATFORM_ONLY|L2|warn|这个工作流只能用平台算力|
QWEN_ENGINE_MISSING|L2|warn|千问引擎没装|
QWEN_TOO_MANY_REFERENCES|L2|warn|参考图太多了|
CLOUD_TOOLS_FALLBACK|L2|warn|云端工具不可用，改用本机|
CLOUD_TOOLS_UNAVAILABLE|L2|err|云端工具用不了|
CLOUD_TOOLS_BUSY|L2|warn|云端工具正忙|
INSUFFICIENT_POINTS|L2|warn|积分不够了|
BACKEND_URL_INVALID|L2|warn|K4 服务器地址不对|
BACKEND_UNREACHABLE|L2|warn|连不上 K4 服务器|账号、积分、平台算力（香蕉）都用不了；但本机生成、修图、抠像、调色不受影响，可以照常用。
ANNOUNCE_FETCH_FAILED|L2|warn|连不上 K4 服务器|启动检查没连上服务器，所以也没拿到平台公告。
BACKEND_ACCOUNT_FAILED|L2|err|账号信息没读出来|
LOGIN_FAILED|L2|err|登录没成功|
AUTH_RATE_LIMITED|L2|warn|登录尝试太频繁|
BACKEND_REQUEST_FAILED|L2|err|K4 服务器请求失败|
ACCOUNT_CENTER_FAILED|L2|err|账号中心没打开|
COLOR_TOOL_FAILED|L2|err|调色工具出错了|
BATCH_QUEUE_FAILED|L2|err|批量队列出错了|
PROVIDER_CATALOG_INVALID|L2|warn|服务商清单读不了|
PROVIDER_TEST_FAILED|L2|err|检查连接没通过|
AI_NETWORK_UNREACHABLE|L2|err|连不上 AI 服务器|请求根本没发出去。检查网络；如果开着 Clash 之类的代理，确认它没把这个地址拦掉。详情里有探测结果。
AI_CORS_BLOCKED|L2|err|服务器连得上，但响应被拦下了|请求送到服务器了(积分可能已经扣)，是回来的响应被界面的跨域规则挡住。这是桌面板自身的架构问题，不是你操作错了——把这条报给开发。
AI_HTTP_ERROR|L2|err|AI 服务器拒绝了这次请求|详情里是服务器的原话。常见：401 Key 不对 / 402·403 余额不足 / 413 图片太大 / 429 太频繁 / 400 参数或提示词有问题 / 502·503·504 服务商那边出图超时或暂时不可用（不是你的问题，稍后再试或换模型 / 换渠道）。
AI_CONTENT_BLOCKED|L2|warn|被服务商的内容审核拦下了|不是设置问题，也不是网络问题：服务商（或它背后的模型）觉得这张图或这段提示词不合规，没出图。换一张图（比如选区避开敏感部位）、改一下提示词，或者换个模型 / 换个渠道再试。详情里是服务商原话。
AI_PROTOCOL_MISMATCH|L2|err|图像协议跟模型对不上|设置里这家服务商的「图像协议」选的是 OpenAI，可这个模型是香蕉 / Gemini 系列，中转站不收这种格式。到设置 → 这家服务商，把「图像协议」改成 Gemini 再出图（GPT Image 模型不受影响，会自动按 OpenAI 发）。
AI_MODEL_NO_CHANNEL|L2|err|服务商那边这个模型暂时没有可用通道|不是你的设置问题，也不是网络问题：服务商（中转站）那边这个模型现在没有能用的线路，等多久都一样。换一个模型或换个渠道再出图；想继续用这个模型，把详情里的 request id 发给服务商客服问一下。这一单一般不会计费。
AI_MODEL_NOT_IN_CHANNEL|L2|warn|这个模型名不是当前渠道的|到生成卡的「模型」下拉框里重新选一个（后面带「（当前）」的那一项就是从别的渠道带过来的）。下拉框里没有别的模型：去设置卡「用哪家生图」点一下「检查连接」，把这个渠道自己的模型清单拉下来。这一单一般不会计费。
AI_UPSTREAM_TIMEOUT|L2|err|服务商那边出图超时|不是你的问题，也不是网络问题：服务商把这单转给上游出图，上游没按时做出来。稍等一会儿再试，或者换个模型 / 换个渠道。请求已经送到服务商，所以软件没有自动重试（重试可能重复扣钱）；这一单可能已经计费 —— 要查的话，把详情里的 request id 发给服务商客服。
AI_IMAGE_TOO_LARGE|L2|err|图太大，AI 服务器不收|把选区缩小，或者在设置里把最大分辨率调低一档再试。详情里有这次发出去多大、服务器怎么说的。
AI_NO_IMAGE_RETURNED|L2|err|服务器没返回图片|
AI_REQUEST_FAILED|L2|err|这次生成请求失败了|详情里是原始报错。
AI_TASK_FAILED|L2|err|生成任务失败了|
DETAIL_NO_SOURCE|L2|warn|补细节找不到原图|
DETAIL_NO_TARGET|L2|warn|补细节找不到要补的图|
DETAIL_FAILED|L2|err|补细节没成功|确认加速引擎在线、那张 AI 图还在 Photoshop 里没被删掉，然后再点一次。原来的图没有被改动。
ENGINE_OFFLINE|L2|warn|校色加速引擎没开|
ENGINE_OFFLINE_BACKGROUND|L2|warn|加速引擎掉线了|
ENGINE_ENVIRONMENT_FAILED|L2|err|独立图像环境没准备好|
ENGINE_MODEL_FAILED|L2|err|模型没准备好|
ENGINE_STOP_FAILED|L2|err|引擎没停下来|
ENGINE_START_FAILED|L2|err|引擎启动失败|多半是没装依赖。去设置里复制那条安装命令，在终端里跑一次。
ENGINE_ACCEL_FAILED|L2|err|显卡加速没开起来|
ENGINE_OPERATION_FAILED|L2|err|引擎这一步没做成|
MODEL_DOWNLOAD_UNAVAILABLE|L2|err|现在下载不了模型|
TWEEN_APPLY_UNAVAILABLE|L2|err|补帧结果用不了|
TWEEN_APPLY_FAILED|L2|err|补帧结果没贴回去|
TWEEN_APPLY_NO_TARGET|L2|warn|找不到要贴补帧的地方|
COLOR_VERSION_UNAVAILABLE|L2|err|这个调色版本用不了|
COLOR_VERSION_SAVE_FAILED|L2|warn|调色版本没存上|
COLOR_RECOMPUTE_NO_REF|L2|warn|重新校色找不到参考图|
COLOR_RECOMPUTE_DECODE_FAILED|L2|warn|重新校色读不了图|
SIDESCREEN_FAILED|L2|err|副屏模式没弄成|看上面写的原因。多半是选的那块屏没接上：去「设置 → 副屏模式」点「重新找屏幕」、重新选一块屏再进。
CARD_MOUNT_FAILED|L2|err|卡片内容没加载出来|
SETTINGS_OPERATION_FAILED|L2|warn|设置这一步没做成|
DETAIL_BLEND_UNSUPPORTED|L2|warn|这种混合方式补不了细节|
MATTING_START_FAILED|L2|err|抠像没开始|
MATTING_NO_URL|L2|warn|抠像服务没有地址|
MATTING_NO_HOST|L2|warn|找不到抠像服务|
SEMANTIC_MODEL_MISSING|L2|warn|认部位的模型没装|
SEMANTIC_ENGINE_UNAVAILABLE|L2|warn|认部位的引擎用不了|
SEMANTIC_ENGINE_FAILED|L2|err|认部位的引擎出错了|
SEMANTIC_RESULT_INVALID|L2|warn|认部位的结果看不懂|
SEMANTIC_DOCUMENT_CHANGED|L2|warn|文档换了，认部位停下了|
SEMANTIC_SELECTION_INVALID|L2|warn|选区不对，认不了部位|
SEMANTIC_CAPTURE_INVALID|L2|warn|抓下来的图认不了部位|
SEMANTIC_APPLY_FAILED|L2|err|部位选区没做到 Photoshop 里|
EAGLE_UNAVAILABLE|L2|warn|连不上 Eagle|
EAGLE_ARCHIVE_FAILED|L2|warn|没存进 Eagle|
EAGLE_ACCOUNT_CHANGED|L2|warn|账号已切换，Eagle 归档停下了|
LIGHTING_FAILED|L2|err|打光没成功|
LIGHTING_ACCOUNT_CHANGED|L2|warn|账号已切换，打光停下了|
EYEGAZE_FAILED|L2|err|眼神修正没成功|
EYEGAZE_ENGINE_OFFLINE|L2|warn|眼神修正的引擎没开|
EYEGAZE_ENGINE_OLD|L2|warn|眼神修正的引擎太旧|
EYEGAZE_UNAVAILABLE|L2|warn|眼神修正用不了|
EYEGAZE_RETURN_FAILED|L2|err|眼神修正的结果没传回去|
PSDVIDEO_READ_FAILED|L2|err|修图过程视频：没读到 PS 文档|确认 Photoshop 里开着要做视频的文档、联动插件连着；读取期间别切文档、别点图层。图层的显示状态已经还原。
PSDVIDEO_LAYER_LOCKED|L2|warn|修图过程视频：有图层 PS 不让开关眼睛|多半是图层被锁定了（图层面板上有小锁）。在 PS 图层面板点一下小锁解锁，再点「读取当前文档」重读一遍。其他图层已经正常读完。
PSDVIDEO_RENDER_FAILED|L2|err|修图过程视频：视频没做出来|详情里有原因。多半是显卡编码器忙或内存不够，关掉别的大程序后再点一次「出片」。
PSDVIDEO_SAVE_FAILED|L2|err|修图过程视频：视频没存上|检查桌面「修图过程视频」文件夹能不能写（磁盘满了、被杀毒软件拦了），再点一次「出片」。
ADDMASK_FAILED|L2|err|蒙版没加上|
ADDMASK_RETURN_FAILED|L2|err|蒙版结果没传回去|
CREATIVE_TOOL_FAILED|L2|err|创作工具出错了|
CREATIVE_ACCOUNT_CHANGED|L2|warn|账号已切换，创作工具停下了|
EAGLE_UPDATE_FAILED|L2|warn|Eagle 里的记录没更新|
ASSISTANT_CAPTURE_DIMENSIONS|L2|warn|截图尺寸不对|
ASSISTANT_CAPTURE_PARAMS|L2|warn|截图参数不对|
ASSISTANT_CAPTURE_BOUNDS|L2|warn|截图范围超出了画布|
ASSISTANT_CAPTURE_PIXELS|L2|warn|截图像素读不出来|
ASSISTANT_CAPTURE_UNSUPPORTED|L2|warn|这种截图助手还不支持|
ASSISTANT_CAPTURE_ENCODING|L2|warn|截图没能编码|
GLOW_RUN_FAILED|L2|err|辉光没算出来|
MATTING_UNUSABLE|L2|warn|抠像现在用不了|
MATTING_RUN_FAILED|L2|err|抠像没成功|
ENGINE_OUT_OF_MEMORY|L2|err|引擎内存不够了|
MATTING_EMPTY|L2|warn|抠像结果是空的|
MATTING_PLACE_FAILED|L2|err|抠像结果没贴回去|
SEGMENT_UNUSABLE|L2|warn|认部位现在用不了|
SEGMENT_RUN_FAILED|L2|err|认部位没成功|
SEGMENT_EMPTY|L2|warn|没认出任何部位|
SEGMENT_NO_PICKED_PART|L2|warn|还没选部位|
SEGMENT_APPLY_FAILED|L2|err|部位结果没贴回去|
SAM2_UNUSABLE|L2|warn|指哪抠哪现在用不了|
SAM2_NO_BOX|L2|warn|先框出要抠的东西|
SAM2_RUN_FAILED|L2|err|指哪抠哪没成功|
SAM2_EMPTY|L2|warn|指哪抠哪什么也没抠到|
SAM2_APPLY_FAILED|L2|err|指哪抠哪的结果没贴回去|
COLOR_BASE_MISSING|L2|warn|找不到校色用的底版|
AI_RESTORE_FAILED|L2|err|还原没成功|
AI_TRANSFER_FAILED|L2|err|图没传回 Photoshop|
RETURN_PS_ACTION_FAILED|L2|err|传回时 Photoshop 操作失败|
RETURN_OPERATION_FAILED|L2|err|传回没成功|
RETURN_BATCH_FAILED|L2|err|批量传回没成功|
RETURN_LAYER_RECEIPT_FAILED|L2|warn|传回后没收到图层回执|
RETURN_VISIBILITY_READ_FAILED|L2|warn|没读出图层的显示状态|
RETURN_VISIBILITY_RESTORE_FAILED|L2|warn|图层的显示状态没恢复|
RETURN_CHECKPOINT_FAILED|L2|warn|传回前的检查点没存上|
RETURN_ANCHOR_CREATE_FAILED|L2|err|传回用的定位图层没建起来|
RETURN_ANCHOR_NOT_TOP_LEVEL|L2|warn|定位图层不在最外层|
RETURN_ANCHOR_DELETE_FAILED|L2|warn|定位图层没删掉|
RETURN_STRATEGY_INVALID|L2|warn|传回方式设置不对|
AI_TRANSFER_PREPARE_FAILED|L2|err|传回前的准备没做好|
AI_SOURCE_SNAPSHOT_MISSING|L2|warn|找不到当初抓取的原图|
PS_CAPTURE_FAILED|L2|err|没能从 Photoshop 抓图|
CACHE_WRITE_FAILED|L2|warn|这次的结果没能存进缓存|不影响这次出图，只是这张不会出现在历史里。
PROJECT_READ_FAILED|L2|warn|项目没读出来|
PROJECT_SAVE_FAILED|L2|warn|项目没存上|
PROJECT_PLANNER_FAILED|L2|warn|日程没存上|
CHECKPOINT_CAPACITY_FAILED|L2|warn|检查点容量管理未完成|请检查缓存目录的空间和权限，处理详情中的原因后重试。
CHECKPOINT_CAPACITY_BLOCKED|L2|warn|缓存容量不足以保存检查点|这个上限算的是「检查点 + 生成的图」一起占的空间。先试「删掉全部检查点」；还是不够，就「去清生成缓存 / 调大上限」。
UXP_BRIDGE_UPDATE_NEEDED|L2|warn|PS 联动插件需要更新|
SNIP_FAILED|L2|warn|截屏没成功|
PRESET_REFERENCE_FAILED|L2|warn|预设参考图出错了|
PRESET_SAVE_FAILED|L2|warn|预设没存上|
WORKFLOW_REFERENCE_MAPPING_REQUIRED|L2|warn|参考图还没对应到工作流|
WORKFLOW_REFERENCE_COUNT_MISMATCH|L2|warn|参考图数量跟工作流对不上|
WORKFLOW_PROMPT_TOO_LONG|L2|warn|提示词太长了|
COMFY_EXECUTION_ERROR|L2|err|ComfyUI 运行出错了|
TASK_RERUN_UNAVAILABLE|L2|warn|这个任务不能重跑|
VIEWER_OPEN_FAILED|L2|warn|大图窗口没打开|
BG_SAVE_FAILED|L2|warn|背景图没存上|
BG_READ_FAILED|L2|warn|背景图读不出来|
STAMP_PROBE_MISSING|L2|warn|缺少盖印检测结果|
PRESET_FORGE_REVIEW_REQUIRED|L2|warn|导入的预设要先检查|
AGENT_WORKSPACE_FAILED|L2|err|Agent 工作区出错了|
TUTORIAL_OPEN_FAILED|L2|warn|新手教程没打开|
RUNNINGHUB_OFF|L2|warn|RunningHub 没开|
AGENT_UPGRADE_CONFLICT|L2|warn|升级跟你改过的文件冲突了|
AGENT_ROLLBACK_UPGRADE_CONFLICT|L2|warn|回滚跟升级冲突了|
AGENT_PRESET_IMPORT_FAILED|L2|warn|Agent 送来的预设没导入|
AGENT_PRESET_INBOX_FAILED|L2|warn|Agent 预设收件箱出错了|
AGENT_PRESET_ROLLBACK_BLOCKED|L2|warn|这批预设退不回去|
PRESET_MIGRATION_FAILED|L2|err|旧预设没迁移过来|
PRESET_MIGRATION_ROLLBACK_BLOCKED|L2|err|预设迁移退不回去|
PRESET_BOOT_FAILED|L2|err|预设卡没加载出来|
PRESET_SILHOUETTE_FAILED|L2|err|人形画布没加载出来|
SILHOUETTE_EDITOR_STALE|L2|warn|素材编辑器已过期，重新打开|
PRESET_FIELD_HISTORY_FAILED|L2|warn|预设字段的历史没存上|
PRESET_START_FAILED|L2|err|预设没能开始运行|
UI_SCRIPT_ERROR|L2|err|界面出了个内部错误|如果界面开始不正常(按钮没反应、卡片不动)，重启一次桌面板。详情里的内容请截图给开发。
UI_PROMISE_REJECTION|L2|err|界面有个操作没能完成|详情里的内容请截图给开发。
UI_ACTION_FAILED|L2|err|这一步没做成|详情里是没做成的原因。
UNKNOWN|L2|err|出了点问题|详情里是原始报错。
`;

  // Advices for the same rows when the page runs on a Mac.
  const MAC_ADVICE = {
    UXP_PERMISSION_REQUIRED: '已经输过电脑密码、用管理员身份试过，还是写不进 Photoshop 的插件文件夹。先确认这台 Mac 的登录账户是管理员，再点一次安装。已有插件会被保留。',
    UXP_ELEVATION_CANCELLED: 'Photoshop 装在「应用程序」文件夹里，放插件要 Mac 允许一次。再点一次安装，弹出窗口要电脑密码时输入开机密码，点「好」。',
    UXP_ELEVATION_FAILED: '没能用管理员身份把插件放进 Photoshop 的插件文件夹。确认这台 Mac 的登录账户是管理员后重试；详情里是原始报错。',
  };

  const STAGES = {
    validate: '检查参数', capture: '抓取', submit: '提交', generate: '生成', restore: '还原', transfer: '传回', unknown: '未知',
    engine: '检查引擎', matting: '抠图', segment: '认部位', sam2: '指哪抠哪', glow: '辉光计算', apply: '盖印做蒙版',
  };
  const HTTP_HINTS = {
    400: '请求有问题', 401: 'API Key 不对或没填', 402: '余额不足', 403: '没有权限或被拒绝', 404: '接口地址不对', 413: '发出去的内容太大',
    415: '格式不支持', 429: '请求太频繁', 500: '服务器自己出错了', 502: '网关错误', 503: '服务暂时不可用', 504: '服务器响应超时',
  };
  const CACHE_KINDS = {
    denied: ['缓存文件夹被拦了：多半是杀毒软件（火绒 / 360 / Defender）在扫描刚写的文件，或者这个位置没有写入权限。', '把缓存文件夹加进杀毒软件的信任区；或者到设置里把缓存位置换到别的盘。'],
    locked: ['缓存文件正被别的程序占用（多半是杀毒软件在扫描），稍等重试了 5 次还是没放开。', '把缓存文件夹加进杀毒软件的信任区。'],
    full: ['缓存所在的磁盘满了。', '清理这块磁盘，或者到设置里把缓存位置换到空间大的盘、调小缓存上限。'],
    missing: ['要存的文件或文件夹已经不在了（被挪走或删掉了）。', '一般不影响下次生成；反复出现请把详情发给我们。'],
    other: ['写入缓存失败。', '检查缓存所在磁盘的空间和写入权限。'],
  };
  const DEFAULT_RESOLVE_KEYS = { ENGINE_START_FAILED: 'engine-start', CLOUD_PRESETS_LOGIN_REQUIRED: 'signed-in', BRIDGE_PANEL_CLOSED: 'bridge-offline' };
  const CHECKPOINT_FULL = new Set(['CHECKPOINT_CAPACITY_BLOCKED', 'CHECKPOINT_CAPACITY_FAILED']);
  const REPEAT_WINDOW_MS = 8000;
  const BOOT_WATCHDOG_MS = 6000;
  const BOOT_EXPLANATION = ['界面的主脚本没有执行到最后一行，说明它在启动过程中就出错了。', '现在大部分按钮可能是死的（点了没反应、卡片拖不动）。', '', '请重启桌面板。如果重启后还是这样，把这个提示和终端里的报错截图给开发。'].join('\n');

  const isMac = (() => { try { return /Mac OS X|Macintosh/.test(root.navigator.userAgent); } catch (_) { return false; } })();
  const catalog = {};
  for (const line of CATALOG_TEXT.split('\n')) {
    if (!line.trim()) continue;
    const [code, severity, level, title, advice] = line.split('|');
    catalog[code] = { severity, level, title, advice: (isMac && MAC_ADVICE[code]) || advice || '' };
  }

  const repeats = new Map();
  const openCards = [];
  const cacheShown = new Set();
  let bootOk = false;
  let logSink = null;
  let fallbackBannerEl = null;
  let backendBannerEl = null;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const errMessage = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e));

  function log(text, level) {
    if (logSink) {
      try { logSink(text, level); return; } catch (_) { /* fall through to the console */ }
    }
    const c = root.console;
    if (level === 'error') c.error('[报错] ' + text); else c.warn('[报错] ' + text);
  }

  function stageLabel(stage) { return STAGES[stage] || ''; }
  function stageName(stage) { return STAGES[stage] || str(stage); }

  function detailText(key, row, o, message) {
    const lines = [];
    if (message) lines.push('原因：' + message);
    const ctx = o.context && typeof o.context === 'object' ? Object.entries(o.context).filter(([, v]) => v !== undefined && v !== null && v !== '') : [];
    if (ctx.length) { lines.push('', '当时的情况：'); for (const [k, v] of ctx) lines.push('  ' + k + '：' + (typeof v === 'object' ? JSON.stringify(v) : v)); }
    if (row.advice) lines.push('', '怎么办：' + row.advice);
    const facts = ['错误码 ' + key];
    if (o.stage) facts.push('阶段 ' + stageName(o.stage));
    if (o.taskId) facts.push('任务 ' + o.taskId);
    let time = '';
    try { time = new Date().toLocaleTimeString('zh-CN', { hour12: false }); } catch (_) { time = new Date().toTimeString().slice(0, 8); }
    facts.push(time);
    lines.push('', '── 排查信息 ──', facts.join(' · '));
    const raw = str(o.raw).trim();
    if (raw && raw !== message) lines.push('', '原始报错：', raw);
    return lines.join('\n');
  }

  function rememberCard(handle, keys, repeatKey) {
    if (!handle) return;
    openCards.push({ handle, keys, repeatKey });
    while (openCards.length > 120) openCards.shift();
  }

  function keyList(v) { return (Array.isArray(v) ? v : v === undefined || v === null || v === '' ? [] : [v]).map(String); }

  function withCheckpointButtons(o, key) {
    const admin = root.K4CheckpointAdmin;
    if (!admin || typeof admin.purgeAll !== 'function') return o;
    const copy = Object.assign({}, o);
    copy.actions = [].concat(o.actions || [], [
      { key: 'purge-checkpoints', label: '删掉全部检查点', primary: true, run: () => admin.purgeAll() },
      { key: 'open-cache-settings', label: '去清生成缓存 / 调大上限', run: openCacheSettings },
    ]);
    copy.resolveKey = keyList(o.resolveKey !== undefined ? o.resolveKey : DEFAULT_RESOLVE_KEYS[key]).concat('checkpoint-full');
    return copy;
  }

  function openCacheSettings() {
    const routes = root.K4CardRoutes;
    if (routes && typeof routes.open === 'function') routes.open('settings', 0, { section: 'cache', highlight: '[data-cache-root]' });
  }

  function report(code, options) {
    let o = options && typeof options === 'object' ? options : {};
    const key = code === undefined || code === null || code === '' ? 'UNKNOWN' : String(code).toUpperCase();
    const row = catalog[key] || catalog.UNKNOWN;
    let severity = String(o.severity || row.severity || 'L2').toUpperCase();
    let message = str(o.message).trim();
    const comfy = message.match(/error sending request for url \((https?:\/\/(?:127\.0\.0\.1|localhost):8188)\//i);
    if (comfy && !message.includes('本机的 ComfyUI 没在运行')) {
      message = '本机的 ComfyUI 没在运行（' + comfy[1] + ' 连不上）：先把本机 ComfyUI 启动起来，或者在生成卡上把算力来源换成「云端」。原话：' + message;
    }
    const title = o.title || row.title || '出了点问题';
    if ((CHECKPOINT_FULL.has(key) || o.checkpointFull) && severity === 'L2') o = withCheckpointButtons(o, key);

    const level = row.level === 'err' ? 'error' : row.level === 'warn' ? 'warn' : 'info';
    log('[' + severity + '] ' + title + (message ? '：' + message : '') + ' (' + key + ')', level);
    try {
      if (root.K4Telemetry && typeof root.K4Telemetry.error === 'function') {
        root.K4Telemetry.error(key, { stage: o.stage || o.where, message, category: o.category, level: row.level });
      }
    } catch (_) { /* telemetry never reaches the user */ }
    if (o.silent) return null;

    const repeatKey = key + '|' + message;
    const now = Date.now();
    const seen = repeats.get(repeatKey);
    if (seen && now - seen.t < REPEAT_WINDOW_MS) {
      seen.n += 1;
      seen.t = now;
      log('同样的问题第 ' + seen.n + ' 次发生，已合并(不再重复弹卡)', 'warn');
      return null;
    }
    repeats.set(repeatKey, { t: now, n: 1 });
    if (repeats.size > 60) for (const [k, v] of repeats) if (now - v.t > 32000) repeats.delete(k);

    const UI = root.UI;
    if (!UI) { log('报错系统还没就绪，这条只进了日志', 'warn'); return null; }

    const card = { title, body: message || row.advice || '', detail: detailText(key, row, o, message), level: row.level || 'err', code: key };
    const keys = keyList(o.resolveKey !== undefined ? o.resolveKey : DEFAULT_RESOLVE_KEYS[key]);
    let onConfirm = o.onConfirm;
    let confirm = o.confirm;
    if (severity === 'L2' && !onConfirm && root.K4CardRoutes && typeof root.K4CardRoutes.errorTarget === 'function') {
      let target = null;
      try { target = root.K4CardRoutes.errorTarget(key); } catch (_) { target = null; }
      if (typeof target === 'function') { confirm = o.confirm || '定位到设置'; onConfirm = target; }
    }
    let handle = null;
    try {
      if (severity === 'L1') {
        handle = UI.toast(title, row.level || 'info', o.duration || 3000);
      } else if (severity === 'L3') {
        handle = UI.dialog(Object.assign(card, { confirm: confirm || '知道了', cancel: o.cancel || '取消', danger: o.danger, onConfirm, onCancel: o.onCancel, safeClear: o.safeClear }));
        rememberCard(handle, keys, repeatKey);
      } else if (severity === 'L4') {
        handle = UI.block(Object.assign(card, { action: confirm || '立即处理', onAction: onConfirm, danger: o.danger, onOpenFailed: o.onOpenFailed }));
      } else {
        const n = Object.assign(card, { confirm: confirm || '知道了', onConfirm });
        if (o.cancel) { n.cancel = o.cancel; n.onCancel = o.onCancel; }
        for (const k of ['expand', 'pin', 'actions', 'safeClear', 'persistent', 'retry', 'retryLabel']) if (o[k] !== undefined) n[k] = o[k];
        handle = UI.notice(n);
        rememberCard(handle, keys, repeatKey);
      }
    } catch (e) {
      root.console.error('[报错] 弹卡失败：' + errMessage(e));
      return null;
    }
    return handle || null;
  }

  function resolve(keys) {
    const want = new Set(keyList(keys));
    if (!want.size) return 0;
    let closed = 0;
    for (let i = openCards.length - 1; i >= 0; i--) {
      const entry = openCards[i];
      const el = entry.handle && entry.handle.el;
      if (el && !el.isConnected) { openCards.splice(i, 1); continue; }
      if (!entry.keys.some((k) => want.has(k))) continue;
      openCards.splice(i, 1);
      repeats.delete(entry.repeatKey);
      try { entry.handle.close(); } catch (_) {}
      closed++;
    }
    if (closed) log('问题已经好了，自动收起 ' + closed + ' 张报错卡（' + [...want].join('、') + '）', 'info');
    return closed;
  }

  function fromLinkResult(result, extra) {
    const r = result || {};
    const error = r.error && typeof r.error === 'object' ? r.error : {};
    const x = extra || {};
    const context = Object.assign({}, error.scene && typeof error.scene === 'object' ? error.scene : {}, { '操作': r.action }, x.context || {});
    return report(error.code || 'UXP_ACTION_FAILED', Object.assign({}, x, { message: error.message || '执行失败', raw: error.raw, stage: x.stage || 'capture', context }));
  }

  function probeEndpoint(address) {
    let origin = '';
    try { origin = new URL(String(address)).origin; } catch (_) { return Promise.resolve({ verdict: 'BAD_URL', origin: '', ms: 0, message: '' }); }
    const started = Date.now();
    const ctl = typeof root.AbortController === 'function' ? new root.AbortController() : null;
    const timer = root.setTimeout(() => { if (ctl) ctl.abort(); }, 4000);
    const done = (verdict, message) => { root.clearTimeout(timer); return { verdict, origin, ms: Math.round(Date.now() - started), message: message || '' }; };
    return Promise.resolve()
      .then(() => root.fetch(origin, { method: 'GET', mode: 'no-cors', cache: 'no-store', signal: ctl ? ctl.signal : undefined }))
      .then(() => done('REACHABLE'), (e) => (e && e.name === 'AbortError' ? done('TIMEOUT') : done('UNREACHABLE', errMessage(e))));
  }

  async function reportGenerateFailure(error, extra) {
    const e = error || {};
    const x = extra || {};
    const message = str(e.message) || (typeof e === 'string' ? e : '') || '生成失败';
    const status = Number(e.httpStatus) || Number(x.httpStatus) || 0;
    const base = Object.assign({}, x);
    delete base.url; delete base.httpStatus; delete base.modelForeign;
    if (status > 0) {
      const server = str(e.serverBody).trim();
      const tooLarge = status === 413 || /too\s*large|payload.*large|exceed.*size|image.*too\s*big|request entity/i.test(server);
      const noChannel = !tooLarge && /model_not_found|no available channel/i.test(server);
      const protocol = !tooLarge && /only imagen models are supported/i.test(server);
      const blocked = !tooLarge && !protocol && /prompt or image unsafe|content blocked|filtered out because it violated|prohibited use policy|safety (filter|system)|responsible ai|content[_ ]policy|moderation|sensitive content/i.test(server);
      const upstream = !tooLarge && !noChannel && !protocol && !blocked && [502, 503, 504].includes(status);
      const context = Object.assign({ 'HTTP 状态': status + (HTTP_HINTS[status] ? '（' + HTTP_HINTS[status] + '）' : '') }, x.context || {});
      const raw = server ? '服务器原话：\n' + server.slice(0, 2000) : '';
      const unknownModel = noChannel || (!tooLarge && /model[\s_]*not[\s_]*found|unknown model|invalid model|model .* does not exist/i.test(server));
      if (x.modelForeign && unknownModel) {
        return report('AI_MODEL_NOT_IN_CHANNEL', Object.assign(base, { message: x.modelForeign + '。服务商的原话：' + message, raw, context }));
      }
      const code = tooLarge ? 'AI_IMAGE_TOO_LARGE' : noChannel ? 'AI_MODEL_NO_CHANNEL' : protocol ? 'AI_PROTOCOL_MISMATCH' : blocked ? 'AI_CONTENT_BLOCKED' : upstream ? 'AI_UPSTREAM_TIMEOUT' : 'AI_HTTP_ERROR';
      return report(code, Object.assign(base, { message, raw, context }));
    }
    if (/failed to fetch|networkerror|load failed|fetch failed/i.test(message) && x.url) {
      const p = await probeEndpoint(x.url);
      const codes = { REACHABLE: 'AI_CORS_BLOCKED', TIMEOUT: 'AI_NETWORK_UNREACHABLE', BAD_URL: 'AI_URL_MISSING', UNREACHABLE: 'AI_NETWORK_UNREACHABLE' };
      const sentence = {
        REACHABLE: '探测：' + p.origin + ' 能连上(' + p.ms + 'ms)，所以问题出在响应被拦，不是网络。',
        TIMEOUT: '探测：' + p.origin + ' 4 秒内没有任何响应。',
        BAD_URL: '探测：这个地址格式不对，解析不出来。',
        UNREACHABLE: '探测：' + p.origin + ' 连不上' + (p.message ? '(' + p.message + ')' : '') + '。',
      }[p.verdict];
      const probe = { REACHABLE: '能连上', TIMEOUT: '超时无响应', BAD_URL: '连不上', UNREACHABLE: '连不上' }[p.verdict];
      return report(codes[p.verdict], Object.assign(base, { message, raw: sentence, context: Object.assign({ '服务器': p.origin, '探测结果': probe, '探测耗时': p.ms + 'ms' }, x.context || {}) }));
    }
    return report(x.code || e.code || 'AI_REQUEST_FAILED', Object.assign(base, { message, raw: e.stack }));
  }

  function cacheKind(raw) {
    if (/os error 5\b|拒绝访问|denied/i.test(raw)) return 'denied';
    if (/os error (112|39)\b|空间不足/.test(raw)) return 'full';
    if (/os error 3[23]\b/.test(raw)) return 'locked';
    if (/could not be read|os error [23]\b/.test(raw)) return 'missing';
    return 'other';
  }
  const CACHE_TAGS = [['二进制发送', 'BODY_NOT_BINARY'], ['令牌无效', 'TOKEN_INVALID'], ['路径非法', 'SEGMENT_INVALID'], ['目录创建失败', 'DIR_CREATE_FAILED'], ['空间不匹配', 'NAMESPACE_MISMATCH'], ['账号已切换', 'NAMESPACE_SWITCHED'], ['无父目录', 'NO_PARENT']];
  const FILE_TAGS = [['输入图缩略图', '@input_thumb'], ['输入图写入', '@input'], ['缩略图写入', '@thumb'], ['张结果写入', '@output'], ['AI 原图写入', '@raw'], ['底版写入', '@base'], ['版写入失败', '@version'], ['参考图写入', '@ref'], ['提示词写入', '@prompt'], ['元数据写入', '@meta'], ['检查点文件写入', '@checkpoint']];

  function cacheFailure(code, info) {
    const i = info || {};
    const key = String(code || 'CACHE_WRITE_FAILED').toUpperCase();
    const raw = str(i.error || i.message);
    const kind = CACHE_KINDS[i.kind] ? i.kind : cacheKind(raw);
    const once = key + ':' + kind;
    const first = !cacheShown.has(once);
    cacheShown.add(once);
    let signature = i.code ? String(i.code) : '';
    if (!signature) { const m = raw.match(/os error \d+/i); if (m) signature = m[0].replace(/\s+/g, ''); }
    if (!signature) { const m = raw.match(/\b[A-Z][A-Z0-9_]{4,}\b/); if (m) signature = m[0]; }
    if (!signature) { const t = CACHE_TAGS.find(([zh]) => raw.includes(zh)); signature = t ? t[1] : 'zh' + raw.length; }
    const fileTag = (FILE_TAGS.find(([zh]) => raw.includes(zh)) || [null, ''])[1];
    // Only whether the path is cloud-synchronised leaves the machine, never the path.
    const sync = /onedrive|dropbox|baidunetdisk|百度网盘|nutstore|坚果云|icloud|google ?drive|wps ?cloud/i.test(str(i.path)) ? ':sync' : '';
    const [reason, next] = CACHE_KINDS[kind];
    const context = Object.assign({ '原因': kind, '原文': raw }, i.path ? { '位置': i.path } : {}, i.context || {});
    const o = { message: reason + ' ' + next, raw, context, stage: 'cache:' + kind + ':' + signature + fileTag + sync, silent: !first };
    if (kind === 'full' && key.startsWith('CHECKPOINT_')) o.checkpointFull = true;
    if (first && kind !== 'missing') {
      o.actions = [
        { key: 'open-cache-folder', label: '打开缓存文件夹', run: openCacheFolder },
        { key: 'change-cache-root', label: '去改缓存位置', run: openCacheSettings },
      ];
    }
    if (!first) log('缓存写入又失败了一次（' + kind + '）：' + raw + '。同一种原因这次运行只弹一张卡。', 'warn');
    return report(key, o);
  }

  function toast(text, level, ms) { if (root.UI && typeof root.UI.toast === 'function') root.UI.toast(text, level, ms); }
  function openCacheFolder() {
    const cache = root.uiwin && root.uiwin.cache;
    if (!cache || typeof cache.openFolder !== 'function') { toast('这个版本打不开文件夹，去「设置 → 缓存与回收站」看缓存位置', 'warn', 4500); return; }
    Promise.resolve().then(() => cache.openFolder('', '')).then((r) => {
      if (r && r.ok === false) toast('缓存文件夹没打开：' + (r.error || '未知原因') + '。可以去「设置 → 缓存与回收站」看位置', 'warn', 4500);
    }, (e) => toast('缓存文件夹没打开：' + errMessage(e) + '。可以去「设置 → 缓存与回收站」看位置', 'warn', 4500));
  }

  function fallbackBanner(title, detail) {
    const doc = root.document;
    if (!doc || fallbackBannerEl) return fallbackBannerEl;
    const box = doc.createElement('div');
    box.className = 'k4-fallback-banner';
    box.setAttribute('role', 'alert');
    box.style.cssText = 'position:fixed;top:40px;left:50%;transform:translateX(-50%);max-width:620px;width:calc(100% - 32px);box-sizing:border-box;' +
      'padding:14px 18px;border-radius:12px;background:#5a1212;color:#fde8e8;font:13px/1.6 sans-serif;white-space:pre-wrap;z-index:2147483647;pointer-events:auto;box-shadow:0 12px 36px rgba(0,0,0,.5)';
    box.textContent = '✕ ' + title + '\n\n' + detail;
    (doc.body || doc.documentElement).appendChild(box);
    fallbackBannerEl = box;
    return box;
  }

  function backendBanner(title, detail, retry) {
    const doc = root.document;
    if (!doc || !doc.body) return false;
    if (!backendBannerEl) {
      const box = doc.createElement('div');
      box.className = 'k4-backend-banner';
      box.setAttribute('role', 'status');
      box.style.cssText = 'position:fixed;top:12px;left:50%;transform:translateX(-50%);max-width:640px;width:calc(100% - 32px);box-sizing:border-box;' +
        'padding:10px 14px;border-radius:12px;background:#5a3d08;color:#fff4dc;font:13px/1.5 sans-serif;z-index:2147483646;display:flex;gap:10px;align-items:flex-start;pointer-events:auto';
      const text = doc.createElement('div');
      text.className = 'k4-bb-text';
      text.style.cssText = 'flex:1;white-space:pre-wrap';
      const btn = doc.createElement('button');
      btn.type = 'button';
      btn.className = 'k4-bb-retry';
      btn.textContent = '重试';
      const close = doc.createElement('button');
      close.type = 'button';
      close.className = 'k4-bb-close';
      close.textContent = '×';
      close.setAttribute('aria-label', '关掉这条提示');
      close.addEventListener('click', backendBannerClear);
      btn.addEventListener('click', async () => {
        const fn = backendBannerEl && backendBannerEl.__retry;
        if (typeof fn !== 'function' || btn.disabled) return;
        btn.disabled = true;
        btn.textContent = '检查中…';
        try { await fn(); } catch (_) {} finally { btn.disabled = false; btn.textContent = '重试'; }
      });
      box.append(text, btn, close);
      doc.body.appendChild(box);
      backendBannerEl = box;
    }
    backendBannerEl.__retry = retry;
    backendBannerEl.querySelector('.k4-bb-text').textContent = '⚠ ' + str(title) + (detail ? '\n' + str(detail) : '');
    return true;
  }
  function backendBannerClear() { if (backendBannerEl) { backendBannerEl.remove(); backendBannerEl = null; } }

  // The file and line a script was written in. The shell serves the main page's scripts in
  // runs ("/__k4-run/…", several files in one): each run records where each of its files starts.
  function scriptPlace(file, line) {
    const path = str(file).split(/[?#]/)[0];
    const at = path.indexOf('/__k4-run/');
    const runs = root.__k4ScriptRuns;
    const map = at >= 0 && runs ? runs[path.slice(at)] : null;
    let hit = null;
    if (Array.isArray(map)) for (const row of map) if (row[0] <= line) hit = row;
    if (!hit) return { file: path.split('/').pop(), line: line || 0 };
    return { file: String(hit[1]).split('/').pop(), line: line - hit[0] + 1 };
  }

  function telemetryWhere(error, file, line) {
    const parts = [];
    const code = error && error.code;
    if (typeof code === 'string' && /^[A-Z0-9_]{2,60}$/.test(code)) parts.push(code);
    const stack = str(error && error.stack);
    const m = stack.match(/(\/__k4-run\/[0-9.]+\.js|[A-Za-z0-9_.\-]+\.(?:js|html)):(\d+)/);
    if (m) { const p = scriptPlace(m[1], Number(m[2])); parts.push(p.file + ':' + p.line); }
    else if (file) { const p = scriptPlace(file, line); parts.push(p.file + ':' + p.line); }
    return parts.join(' @ ');
  }

  const BENIGN_NOTICES = new Set([
    'ResizeObserver loop completed with undelivered notifications.',
    'ResizeObserver loop limit exceeded',
  ]);
  let handlersInstalled = false;
  function installGlobalHandlers() {
    if (handlersInstalled || typeof root.addEventListener !== 'function') return;
    handlersInstalled = true;
    root.addEventListener('error', (e) => {
      // A failed image or script load: the element's owner handles it.
      if (e && e.target && e.target !== root && e.target.nodeType === 1) return;
      const err = e && e.error;
      // The browser's notice that a resize observer's callback changed the layout again within
      // one frame: the remaining notifications come in the next frame, nothing failed. It carries
      // no error object, which a thrown error with the same text would have.
      if (!err && BENIGN_NOTICES.has(str(e && e.message))) return;
      report('UI_SCRIPT_ERROR', {
        message: (e && e.message) || '未知脚本错误',
        raw: err && err.stack,
        where: telemetryWhere(err, e && e.filename, e && e.lineno),
        context: (() => { const p = scriptPlace(e && e.filename, e && e.lineno); return { '文件': p.file, '位置': '第 ' + p.line + ' 行 第 ' + ((e && e.colno) || 0) + ' 列' }; })(),
      });
    });
    root.addEventListener('unhandledrejection', (e) => {
      const reason = e && e.reason;
      const message = (reason && typeof reason === 'object' && reason.message) || (reason !== undefined && reason !== null ? str(reason) : '') || '未知错误';
      report('UI_PROMISE_REJECTION', { message, raw: reason && reason.stack, where: telemetryWhere(reason) });
    });
  }

  function selfCheck() {
    const bad = [];
    const codes = Object.keys(catalog);
    for (const code of codes) {
      const row = catalog[code];
      if (!/^L[1-4]$/.test(String(row.severity))) bad.push(code + ' 级别不对');
      if (!row.title && code !== 'AI_PARTIAL_FAILED') bad.push(code + ' 缺标题');
    }
    return { total: codes.length, bad };
  }

  function register(code, row) {
    if (!code || !row || typeof row !== 'object') return;
    catalog[String(code).toUpperCase()] = { severity: row.severity, level: row.level, title: row.title, advice: row.advice || '' };
  }

  // What the watchdog put up. A loaded machine can take longer than the watchdog to run the
  // page's scripts; a main script that then reaches its end takes it back, or the user would
  // be told the page is broken (and the banner would cover it) while it works.
  let bootAlarm = null;
  function bootWatchdog() {
    if (bootOk) return;
    const title = catalog.UI_BOOT_INCOMPLETE.title;
    const alarm = { handle: null, banner: null };
    bootAlarm = alarm;
    // The blocking window is the page's only way to say this; when it cannot open (no
    // window command, no bridge) the banner inside the page says it instead.
    const banner = () => { if (!bootOk) alarm.banner = fallbackBanner(title, BOOT_EXPLANATION); };
    if (root.UI) {
      alarm.handle = report('UI_BOOT_INCOMPLETE', { message: '主脚本未执行到结尾', raw: BOOT_EXPLANATION, onOpenFailed: banner });
      if (!alarm.handle) banner();
    } else {
      banner();
    }
  }
  function takeBackBootAlarm() {
    const alarm = bootAlarm;
    bootAlarm = null;
    if (!alarm) return;
    if (alarm.handle && typeof alarm.handle.close === 'function') { try { alarm.handle.close(); } catch (_) { /* already gone */ } }
    if (alarm.banner) {
      alarm.banner.remove();
      if (fallbackBannerEl === alarm.banner) fallbackBannerEl = null;
    }
    log('主脚本比看门狗晚跑完（机器太忙），启动报错已收起', 'info');
  }

  const ERR = {
    report, resolve, cacheFailure, fromLinkResult, reportGenerateFailure, probeEndpoint, backendBanner, backendBannerClear,
    setLogSink(fn) { logSink = typeof fn === 'function' ? fn : null; },
    installGlobalHandlers,
    markBootOk() { bootOk = true; takeBackBootAlarm(); },
    stageLabel, catalog, register, selfCheck,
  };
  Object.defineProperty(ERR, 'bootOk', { get: () => bootOk });

  root.ERR = ERR;
  installGlobalHandlers();
  if (typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      try {
        const state = root.K4Backend && typeof root.K4Backend.state === 'function' ? root.K4Backend.state() : null;
        if (state && state.signedIn) resolve('signed-in');
      } catch (_) {}
    });
  }
  root.setTimeout(bootWatchdog, BOOT_WATCHDOG_MS);
})(window);
