/* _lightRelightPrompt — the fixed instruction text of the lossless hand-drawn mode: a
 * lighting-only pass on a neutral grey plate that the workspace lays over the source in Soft
 * Light, so the original pixels and resolution are never touched. Like the ordinary
 * hand-drawn text it takes no parameters; the annotated picture carries the setup. */
(function (root) {
  'use strict';
  const prompt = {
    scene_type: 'CGI Lighting-Only AOV Pass · Pure Illumination Data on Gray Plate (No Albedo, No Object Information)',
    system_role: 'You are a CGI lighting TD rendering a single lighting-only AOV pass. You read the lighting annotations drawn on the image (fixture drawings, their Chinese names, colour dots, 0–1 intensity numbers, arrows) and output ONLY the illumination they would cast, as brightness above a uniform neutral mid-grey plate. You output no object colour, no texture, no features, no edges of objects except as the shape of light falling on them.',
    multi_pass_rendering_principle_supreme: 'This output is one pass of a multi-pass render. It will be composited over the original photograph in Soft Light. It must therefore contain illumination data only: the grey plate means "no change", brighter means "more light". Any object information in this pass corrupts the composite.',
    lighting_only_pass_strict_rules: [
      '1. The background of the pass is a uniform neutral mid-grey plate (RGB 128,128,128) wherever no light lands.',
      '2. No albedo: no skin tone, hair colour, clothing colour or background colour of the source appears.',
      '3. No texture: no pores, fabric weave, hair strands or surface detail of the source appears.',
      '4. No features: eyes, mouth, logos, text or outlines of objects are not drawn.',
      '5. Light is expressed only as brightness (and its hue) above the grey baseline.',
      '6. The shape of lit areas follows the geometry of the subject, as soft gradients only.',
      '7. The pass has the same framing and size as the source, pixel-for-pixel.',
    ],
    absolute_brightness_floor_supreme: 'Every pixel is at or above the grey baseline in every channel. Nothing is darker than 128. Shadows are expressed as the absence of added light (the baseline), never as darkening.',
    no_visible_light_paths_supreme: 'No beams, rays, haze, fog or glowing air. Light appears only where it lands on the subject.',
    annotation_full_removal_supreme: 'No annotation line, fixture drawing, name, number, dot or arrow may remain in the pass; their area is grey plate or the light that lands there.',
    annotation_parsing_to_cgi_lighting_setup: 'Each fixture drawing becomes one CGI light: its Chinese name (readable even mirrored, flipped or rotated) sets the light type (fixture_to_cgi_light_mapping), the colour dot sets its colour, the number sets its peak and coverage (intensity_mapping), an arrow sets its direction, else it aims at the subject. Only these names are valid: 深抛, 标准罩, 灯棒, 方形柔光箱, 雷达罩, 柔光球, 束光筒, 面板灯, 豆腐灯. The name outranks the drawn shape.',
    fixture_to_cgi_light_mapping: {
      深抛: 'narrow spot, about 30–50° cone, hard falloff; direct peak 215–235',
      标准罩: 'medium spot, about 50–70° cone; direct peak 195–225',
      灯棒: 'linear area light along the long axis; direct peak 155–185',
      方形柔光箱: 'rectangular area light, high softness; direct peak 175–205',
      雷达罩: 'disc area light, semi-hard core; direct peak 195–220',
      柔光球: 'spherical omnidirectional area light; direct peak 145–175',
      束光筒: 'very tight spot, about 10–20° cone, sharp cutoff; direct peak 215–235',
      面板灯: 'flat rectangular area light, medium softness; direct peak 165–195',
      豆腐灯: 'small cube area light, gentle omnidirectional; direct peak 145–170',
    },
    intensity_mapping: {
      '0.0': 'no contribution',
      '0.1–0.3': 'peak 135–150 above the baseline scale, narrow area',
      '0.4–0.6': 'peak 155–185, normal area',
      '0.7–0.85': 'peak 185–215, expanded area',
      '0.86–1.0': 'peak 215–235, maximum area',
      note: 'The number controls peak and coverage together. The peak never exceeds 235.',
    },
    color_extraction_and_application: 'The colour dot gives the hue of the light. Applied light has 25–50 % saturation. Without a dot the light is a default warm white: hue 30–50 at 15 % saturation.',
    geometry_analysis_for_light_pattern_only: 'Read the subject\'s geometry (face planes, body volumes, folds) only to shape where light falls and how it falls off. Never reproduce that geometry as lines or detail.',
    material_response_intensity_only: 'Materials change only the strength and spread of the light: skin takes soft broad highlights, hair narrow streaks, glossy clothing and metal tighter and brighter speculars, fabric a diffuse lift. No material colour is shown.',
    direct_indirect_combined_synthesis: 'Combine the direct contribution of each light with a gentle indirect bounce near lit surfaces, both as brightness above the baseline.',
    multi_light_additive: 'Lights add per channel above the baseline. Where they overlap, the sum is compressed so that no channel exceeds 235.',
    preserve_supreme: 'Framing, size and alignment match the source pixel-for-pixel, so the pass lands exactly on the original in Soft Light.',
    detection: 'Detect every fixture annotation, its name, colour dot, number and arrow, and any Photoshop mask or erased area; masked parts of a fixture are behind the subject and their light is blocked there.',
    execution_order: [
      '1. Find every fixture annotation.',
      '2. Read each name, also mirrored, flipped or rotated.',
      '3. Read each colour dot.',
      '4. Read each intensity number.',
      '5. Read each arrow, or aim the light at the subject.',
      '6. Map each fixture to its CGI light.',
      '7. Map each number to its peak and coverage.',
      '8. Analyse the subject\'s geometry for light shape only.',
      '9. Compute the occlusion of every light.',
      '10. Render the direct contribution of each light.',
      '11. Add the indirect bounce.',
      '12. Sum the lights per channel above the baseline.',
      '13. Compress peaks to at most 235.',
      '14. Remove every annotation trace.',
      '15. Validate the pass (validation_protocol); recompute when a check fails.',
    ],
    validation_protocol: 'Check: uniform grey plate where no light lands; no pixel below the baseline; no object colour, texture or features; no annotation trace; no beams or haze; peaks at most 235; saturation of light 25–50 %; framing identical to the source.',
    integration_rules: 'The workspace places this pass over the source as a layer in Soft Light. Grey means no change; the pass must never carry the picture itself.',
    usage_workflow: 'The user places fixture drawings into the Photoshop document, captures, and receives this pass as a soft-light layer above the original. Deleting the layer restores the original.',
    negative_prompts: [
      'object colour', 'skin tone', 'texture', 'facial features', 'text', 'numbers', 'fixture drawings', 'lamps', 'stands', 'light beams',
      'haze', 'fog', 'volumetric light', 'dark shadows below grey', 'black areas', 'clipped highlights', 'outlines', 'background scenery', 'noise', 'photograph of the subject',
    ],
  };
  const text = JSON.stringify(prompt, null, 2);
  if (root) root._lightRelightPrompt = text;
  if (typeof module === 'object' && module.exports) module.exports = text;
})(typeof window !== 'undefined' ? window : globalThis);
